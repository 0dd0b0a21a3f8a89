/*
 * Serves a DemoMembershipService over HTTPS with cpp-httplib. The constructor first loads the
 * in-memory certificate and key into the TLS context. It then registers catch-all POST and GET
 * routes that strip "/v1/" and pass the rest of the path to the service, binds, and runs the
 * listener on its own thread. Everything the routes use lives in a heap-held State, so their
 * captured references stay valid until the destructor stops the server and joins the thread.
 */
#include "TeskDemo/DemoMembershipAPI.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace tesk::demo {

namespace {

constexpr const char* kBasePath = "/v1/";
// This matches the 16384-byte limit that the service's JSON reader applies to the same bodies.
constexpr std::size_t kMaximumBody = 16384;

// Parses the certificate and key from memory, then requires that the key matches the certificate
// and that TLS is at least 1.2. A false result leaves the server invalid, and the constructor
// throws. Freeing a null certificate or key is a no-op in OpenSSL, so a parse failure is cleaned
// up the same way.
bool usePEM(SSL_CTX& ctx, const DemoCertificates& certificates) {
  BIO* certBio = BIO_new_mem_buf(certificates.serverCertPEM.data(),
                                 static_cast<int>(certificates.serverCertPEM.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(certificates.serverKeyPEM.data(),
                                static_cast<int>(certificates.serverKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  const bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1 &&
                  SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

struct DemoMembershipAPI::State {
  std::shared_ptr<DemoMembershipService> service;
  Options options;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Every reply is labelled JSON, whatever its status.
  void answer(const DemoReply& reply, httplib::Response& res) {
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  }

  // The path under the base path, or empty when the target lies outside it.
  static std::string relative(const httplib::Request& req) {
    // For example, "/v1/device-login" gives "device-login", while "/v1/" or "/v2/x" give empty. An
    // empty path matches no service route, so the service answers 404.
    const std::string base = kBasePath;
    if (req.path.size() <= base.size() || req.path.rfind(base, 0) != 0) return "";
    return req.path.substr(base.size());
  }
};

DemoMembershipAPI::DemoMembershipAPI(std::shared_ptr<DemoMembershipService> service,
                                     const DemoCertificates& certificates, Options options)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.service = std::move(service);
  s.options = std::move(options);
  s.server = std::make_unique<httplib::SSLServer>(
      [&certificates](SSL_CTX& ctx) { return usePEM(ctx, certificates); });
  if (!s.server->is_valid()) throw std::runtime_error("demo API: TLS set-up failed");
  s.server->set_payload_max_length(kMaximumBody);
  s.server->set_read_timeout(10, 0);
  s.server->set_write_timeout(10, 0);
  s.server->Post(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::string path = State::relative(req);
    s.answer(s.service->post(path, req.body), res);
  });
  s.server->Get(".*", [&s](const httplib::Request& req, httplib::Response& res) {
    const std::string path = State::relative(req);
    // The query as sent: "offset=20".
    const auto question = req.target.find('?');
    // req.path has no query, so the query is cut from the raw target. "/v1/notices?offset=20"
    // gives "offset=20".
    const std::string query = question == std::string::npos ? "" : req.target.substr(question + 1);
    s.answer(s.service->get(path, query), res);
  });
  // Called for every reply of status 400 or more: only those the routes did not write get a body.
  s.server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Replies from the service always carry a body. Only replies that httplib produces itself,
    // such as an unmatched method or an oversized body, get this default.
    if (res.body.empty()) res.set_content(R"({"code":"NOT_FOUND"})", "application/json");
  });
  if (s.options.log) {
    s.server->set_logger([&s](const httplib::Request& req, const httplib::Response& res) {
      // req.path excludes the query, so notice offsets are not logged.
      s.options.log(req.method + " " + req.path + " " + std::to_string(res.status));
    });
  }
  // bind_to_any_port returns the chosen port, or -1 on failure. bind_to_port only reports success,
  // so the requested port is kept. Either way, a value of 0 or below means the bind failed.
  s.port = s.options.port == 0
               ? s.server->bind_to_any_port(s.options.address)
               : (s.server->bind_to_port(s.options.address, s.options.port) ? s.options.port : -1);
  if (s.port <= 0) throw std::runtime_error("demo API: cannot bind " + s.options.address);
  // Binding is done before this thread starts, so port() and baseURL() are correct as soon as the
  // constructor returns.
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() is ignored until the server runs: wait for it, so an API destroyed at once stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every millisecond for up to 5 seconds. If the server still is not running at the
  // deadline, the constructor returns anyway.
  while (!s.server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

DemoMembershipAPI::~DemoMembershipAPI() {
  // Stopping first makes listen_after_bind return, so the join cannot block forever.
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string DemoMembershipAPI::baseURL() const {
  // The address is used as given, so a client checking the certificate against this URL sees the
  // IP the certificate was made for.
  return "https://" + state_->options.address + ":" + std::to_string(state_->port) + kBasePath;
}

int DemoMembershipAPI::port() const {
  return state_->port;
}

}  // namespace tesk::demo
