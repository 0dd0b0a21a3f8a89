#include "Testing/FakeMembershipServer.hpp"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Testing/TestCertificates.hpp"

namespace tesk::testing {

namespace {

// ASCII-only lowercasing; other bytes pass unchanged, so header names match case-insensitively
// only within A to Z.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// Headers the server library adds to a received request itself.
bool isLibraryHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// Returns false when either PEM fails to parse, the context refuses it, or the key does not match
// the certificate; the context keeps its own references, so both objects are freed here in every
// case.
bool usePEM(SSL_CTX& ctx, const std::string& certPEM, const std::string& keyPEM) {
  BIO* certBio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  const bool ok = cert && key && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

FakeReply FakeReply::json(int status, std::string body) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// Case-insensitive; when a name repeats, the first recorded value wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  const auto wanted = lowercase(name);
  for (const auto& [key, value] : headers) {
    if (lowercase(key) == wanted) return value;
  }
  return std::nullopt;
}

// Lowercased and sorted, with duplicates kept, so a test can compare the exact set of headers
// sent.
std::vector<std::string> RecordedRequest::headerNames() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) names.push_back(lowercase(key));
  std::sort(names.begin(), names.end());
  return names;
}

struct FakeMembershipServer::State {
  Options options;
  TestCertificates certificates;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  // Atomic because the ClientHello callback bumps it on the server thread without the mutex.
  std::atomic<std::size_t> handshakes{0};

  mutable std::mutex mutex;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  // Per-path replies served first in, first out, one per request, ahead of any handler for the
  // same path.
  std::map<std::string, std::deque<FakeReply>> queued;
  std::map<std::string, std::function<FakeReply(const RecordedRequest&)>> handlers;

  // Waits `duration` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate's value, true once stopping, hence the
    // negation.
    return !stopped.wait_for(lock, duration, [this] { return stopping; });
  }

  FakeReply replyFor(const RecordedRequest& request) {
    // Drops the query: with basePath "/api" and target "/api/members?page=2", the path is
    // "/members?page=2" and the key "/members".
    const std::string key = request.path.substr(0, request.path.find('?'));
    std::function<FakeReply(const RecordedRequest&)> handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      // Targets outside basePath are still recorded but always get the 404.
      if (request.target.rfind(options.basePath, 0) == 0) {
        if (auto q = queued.find(key); q != queued.end() && !q->second.empty()) {
          FakeReply reply = std::move(q->second.front());
          q->second.pop_front();
          return reply;
        }
        if (auto h = handlers.find(key); h != handlers.end()) handler = h->second;
      }
    }
    // Called after the lock is released, so a handler may itself call script, enqueue or requests
    // without deadlocking on the mutex.
    if (handler) return handler(request);
    return FakeReply::json(404, R"({"code":"NOT_SCRIPTED"})");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest request;
    request.method = req.method;
    request.target = req.target;
    request.path = req.target.rfind(options.basePath, 0) == 0
                       ? req.target.substr(options.basePath.size())
                       : req.target;
    for (const auto& [name, value] : req.headers) {
      if (!isLibraryHeader(name)) request.headers.emplace_back(name, value);
    }
    request.body = req.body;

    FakeReply reply = replyFor(request);
    // A stop during the delay answers 503 at once rather than holding the destructor for the full
    // delay.
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    std::string contentType;
    for (const auto& [name, value] : reply.headers) {
      // Content-Type is held back and passed where the body is set, since the content providers
      // take the type as an argument.
      if (lowercase(name) == "content-type") {
        contentType = value;
      } else {
        res.set_header(name, value);
      }
    }
    // Only an ordinary reply goes out in one piece with its true length; every other shape uses a
    // provider.
    const bool plain = reply.framing == FakeReply::Framing::contentLength &&
                       !reply.stallAfterBytes && !reply.announcedLength;
    if (plain) {
      if (!contentType.empty()) res.set_header("Content-Type", contentType);
      res.body = reply.body;
      return;
    }
    if (contentType.empty()) contentType = "application/octet-stream";
    auto body = std::make_shared<std::string>(reply.body);
    // Clamped to the body: a 10-byte body with stallAfterBytes 4 sends 4 bytes, pauses, then sends
    // 6; with 20 it sends all 10 and never pauses.
    const std::size_t first = std::min(reply.stallAfterBytes.value_or(body->size()), body->size());
    const auto stall = reply.stall;
    // Writes the whole body, pausing after `first` bytes; false ends the connection.
    auto writeBody = [this, body, first, stall](httplib::DataSink& sink) {
      if (first > 0 && !sink.write(body->data(), first)) return false;
      if (first < body->size()) {
        if (stall.count() > 0 && !pause(stall)) return false;
        if (!sink.write(body->data() + first, body->size() - first)) return false;
      }
      return true;
    };
    if (reply.framing == FakeReply::Framing::chunked) {
      // The whole body goes out in this single call, then done() ends the chunked stream.
      res.set_chunked_content_provider(contentType, [writeBody](size_t, httplib::DataSink& sink) {
        if (!writeBody(sink)) return false;
        sink.done();
        return true;
      });
      return;
    }
    const std::size_t announced = reply.announcedLength.value_or(body->size());
    // Announcing 100 bytes for a 60-byte body sends the 60 and then fails the provider, so the
    // connection closes short of the declared length.
    const bool cutShort = announced > body->size();
    res.set_content_provider(announced, contentType,
                             [writeBody, cutShort](size_t offset, size_t, httplib::DataSink& sink) {
                               // writeBody sends everything on the first call, so any later call
                               // at a nonzero offset ends the connection.
                               if (offset != 0) return false;
                               return writeBody(sink) && !cutShort;
                             });
  }
};

FakeMembershipServer::FakeMembershipServer() : FakeMembershipServer(Options{}) {}

FakeMembershipServer::FakeMembershipServer(Options options) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.certificates = TestCertificates::make(s.options.certificateNames);
  // The ClientHello callback counts each handshake the client starts, including ones that fail
  // later on certificate checks.
  s.server = std::make_unique<httplib::SSLServer>([&s](SSL_CTX& ctx) {
    SSL_CTX_set_client_hello_cb(
        &ctx,
        [](SSL*, int*, void* arg) {
          static_cast<State*>(arg)->handshakes.fetch_add(1);
          return SSL_CLIENT_HELLO_SUCCESS;
        },
        &s);
    return usePEM(ctx, s.certificates.serverCertPEM, s.certificates.serverKeyPEM);
  });
  if (!s.server->is_valid()) throw std::runtime_error("FakeMembershipServer: TLS set-up failed");
  // One request per connection, so every request costs a fresh connection and handshake, which
  // handshakes() then reflects.
  s.server->set_keep_alive_max_count(1);
  s.server->set_read_timeout(2, 0);
  s.server->set_write_timeout(2, 0);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.serve(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  // Takes any free loopback port; baseURL and port report it.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("FakeMembershipServer: cannot bind 127.0.0.1");
  // Holds State by reference; it stays valid because the destructor joins this thread before
  // state_ is released.
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() is ignored until the server runs: wait for it, so a server destroyed at once stops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s.server->is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Setting stopping and notifying first makes any pause inside a handler return false, so stop()
// and join() are not held up by a delayed or stalled reply.
FakeMembershipServer::~FakeMembershipServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopped.notify_all();
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

void FakeMembershipServer::script(const std::string& path, FakeReply reply) {
  // The same reply for every request to the path, replacing any earlier handler; queued replies
  // still go first.
  respond(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeMembershipServer::enqueue(const std::string& path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[path].push_back(std::move(reply));
}

void FakeMembershipServer::respond(const std::string& path,
                                   std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handlers[path] = std::move(handler);
}

std::string FakeMembershipServer::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(state_->port) + state_->options.basePath;
}

int FakeMembershipServer::port() const {
  return state_->port;
}

const std::string& FakeMembershipServer::caPEM() const {
  return state_->certificates.caPEM;
}

std::vector<RecordedRequest> FakeMembershipServer::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so the caller can read it while the server keeps
  // recording.
  return state_->requests;
}

std::size_t FakeMembershipServer::handshakes() const {
  return state_->handshakes.load();
}

// Queued replies and handlers stay in place; only the records and the handshake count reset.
void FakeMembershipServer::clearRecords() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
  state_->handshakes.store(0);
}

}  // namespace tesk::testing
