/*
 * Runs a TCP listener on an accept thread of its own and hands each accepted socket, wrapped in
 * OpenSSL TLS or left plain, to the test's script on a thread per connection. The constructor
 * builds the SSL context from the PEM certificate and key (none when the certificate is empty),
 * binds, listens, reads back the bound port and only then starts acceptLoop. Each connection
 * thread does the handshake, records the client's server name, counts the connection, runs the
 * script, then closes and forgets its socket. The shared stopping_ flag is polled by the accept
 * loop and by every Connection's reads; the destructor sets it, shuts open sockets down and joins
 * all threads.
 */
#include "Testing/SSTPTestTLSServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

namespace tesk::testing {

namespace {

// Turns a failed setup step into a runtime_error carrying the step's name, so a bad certificate,
// address or bind aborts the constructor or the static helper.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("SSTPTestTLSServer: ") + what);
}

// Waits until `fd` is readable (or writable); false on time-out.
bool waitFor(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  // A return of 0 (time-out) or -1 (error) both read as false; a hangup or error event counts as
  // ready, so the following recv or SSL_read sees the close.
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

}  // namespace

// One deadline covers all the reads, so the whole call is bounded by `limit` rather than each
// chunk. Example: count 10, and the first read brings 4 bytes; the next read asks for at most 6
// with whatever time is left. On time-out or close the call returns nothing, not the bytes
// gathered so far.
std::optional<std::vector<std::uint8_t>> SSTPTestTLSConnection::readExactly(
    std::size_t count, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round; at zero or below, the call gives up before starting
    // another read.
    if (left.count() <= 0) return std::nullopt;
    auto chunk = read(count - out.size(), left);
    if (!chunk) return std::nullopt;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

// Serves either a plain socket (ssl_ null, the silent-peer mode) or an SSL session. It frees the
// SSL object it is given, but the descriptor is closed by the accepting thread.
class SSTPTestTLSServer::Connection final : public SSTPTestTLSConnection {
 public:
  // stopping_ refers to the server's flag. The server joins every connection thread before it is
  // destroyed, so the reference stays valid while a script runs.
  Connection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}
  ~Connection() override {
    if (ssl_) SSL_free(ssl_);
  }

  bool write(const std::vector<std::uint8_t>& bytes) override {
    // After close() or dropTCP(), writes fail at once instead of touching a shut-down socket.
    if (closed_) return false;
    if (!ssl_) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE on the plain path. The loop
        // handles partial sends.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      // Any non-positive return, including a would-block, ends the write as failed; positive
      // returns advance through the buffer.
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::vector<std::uint8_t>> read(std::size_t max,
                                                std::chrono::milliseconds limit) override {
    // A zero `max` yields nothing, so a caller never mistakes an empty vector for data.
    if (closed_ || max == 0) return std::nullopt;
    // Each read returns at most 64 KiB, whatever `max` asks for; readExactly loops to get more.
    std::vector<std::uint8_t> buffer(std::min<std::size_t>(max, 65536));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Bytes OpenSSL has already decrypted and buffered do not make the socket readable, so they
      // are checked first; otherwise the read would wait for data that is already here.
      if (ssl_ && SSL_pending(ssl_) > 0) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stopping_) return std::nullopt;
      // Polls in slices of at most 50 ms, so a server stop is noticed quickly even under a 5 s
      // limit.
      if (waitFor(fd_, POLLIN, std::min(left, std::chrono::milliseconds(50)))) break;
    }
    if (!ssl_) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
      // recv returns 0 on an orderly close. eof_ makes clientClosed() report it.
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    const int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    if (n <= 0) {
      // Non-application data (a handshake message) only: try again within the limit.
      if (SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Retries with the time that remains, so the total wait stays within the original
        // deadline.
        return left.count() > 0 ? read(max, left) : std::nullopt;
      }
      // Every other failure, including the client's own close alert, counts as the client having
      // closed.
      eof_ = true;
      return std::nullopt;
    }
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // SSL_shutdown is called once, which sends the close alert without waiting for the client's
    // reply. The socket shutdown that follows ends the client's reads.
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Uses the same closed_ latch as close() but skips SSL_shutdown, so no close alert is sent. The
  // descriptor stays open until the accepting thread closes it.
  void dropTCP() override {
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::string serverName() const override {
    if (!ssl_) return "";
    // This is the server name indication from the handshake; OpenSSL returns null when the client
    // sent none.
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

  bool stopping() const override { return stopping_; }
  bool clientClosed() const override { return eof_; }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  bool closed_ = false;
  bool eof_ = false;
};

SSTPTestTLSServer::SSTPTestTLSServer(Options options, Script script)
    : options_(std::move(options)), script_(std::move(script)) {
  // OpenSSL writes to the socket with write(): a client that already left must not kill the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  // An empty certificate leaves context_ null, which acceptLoop takes as plain TCP with no
  // handshake.
  if (!options_.certificatePEM.empty()) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx != nullptr, "SSL_CTX_new");
    context_ = ctx;
    // When a maximum version is set, security level 0 and a TLS 1.0 floor let the older versions a
    // test asks for actually be negotiated instead of being refused by default settings.
    if (options_.maxProtocolVersion != 0) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, options_.maxProtocolVersion);
    }
    BIO* certBio = BIO_new_mem_buf(options_.certificatePEM.data(),
                                   static_cast<int>(options_.certificatePEM.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(options_.keyPEM.data(), static_cast<int>(options_.keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    check(cert && key, "certificate or key");
    check(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
          "use certificate");
    // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey keep their own references, so the parsed
    // copies are freed here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listener_ >= 0, "socket");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  check(inet_pton(AF_INET, options_.listenAddress.c_str(), &address.sin_addr) == 1, "address");
  check(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listener_, 16) == 0, "listen");
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  // With port 0 the kernel picks a free port; getsockname reads back the one actually bound, which
  // port() reports.
  port_ = ntohs(address.sin_port);
  // The accept thread starts last, once listener_, port_ and context_ are all set.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

SSTPTestTLSServer::~SSTPTestTLSServer() {
  // Setting the flag first makes acceptLoop leave its 20 ms poll, so no thread is added to
  // connections_ while they are joined below.
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // shutdown rather than close wakes threads blocked on the socket while leaving the descriptor
    // to its own thread, so the number cannot be reused under it.
    for (int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
  }
  // connections_ is only changed by the accept thread, which has been joined by now.
  for (auto& thread : connections_)
    if (thread.joinable()) thread.join();
  ::close(listener_);
  if (context_) SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::vector<std::string> SSTPTestTLSServer::serverNames() const {
  std::lock_guard lock(mutex_);
  return serverNames_;
}

void SSTPTestTLSServer::acceptLoop() {
  while (!stopping_) {
    // The short poll lets the loop check stopping_ every 20 ms instead of blocking in accept.
    if (!waitFor(listener_, POLLIN, std::chrono::milliseconds(20))) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // The socket is registered before its thread starts, so the destructor can shut it down even
      // during the handshake.
      openSockets_.push_back(fd);
    }
    connections_.emplace_back([this, fd] {
      SSL* ssl = nullptr;
      if (context_) {
        ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, fd);
        timeval timeout{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // When the handshake fails, the connection is neither named nor counted, and the script
        // never runs.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(fd);
          return;
        }
      }
      Connection connection(fd, ssl, stopping_);
      {
        std::lock_guard lock(mutex_);
        serverNames_.push_back(connection.serverName());
      }
      // The count rises after the name is stored, so a test that sees n connections finds at least
      // n names.
      ++established_;
      if (script_) script_(connection);
      // Without TLS the socket stays open and silent until the server stops, whatever the script
      // did.
      if (!context_) {
        // A silent peer stays connected until the server stops.
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // When the script already closed or dropped the connection, the closed_ latch makes this a
      // no-op.
      connection.close();
      {
        std::lock_guard lock(mutex_);
        // The descriptor leaves openSockets_ before it is closed, so the destructor never shuts
        // down a number the system has reused.
        std::erase(openSockets_, fd);
      }
      ::close(fd);
    });
  }
}

// Builds an X.509 v3 certificate (version field 2 is zero-based) on a fresh P-256 key, with a
// fixed serial, issuer equal to subject, CN and a DNS subjectAltName both set to `name`, signed
// with SHA-256. Example: -1 and 30 give validity from one day ago to 30 days ahead; a negative
// notAfterDays gives an expired certificate.
std::pair<std::string, std::string> SSTPTestTLSServer::selfSigned(const std::string& name,
                                                                  int notBeforeDays,
                                                                  int notAfterDays) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // Day offsets become seconds from now: 1 day is 86400 s.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(notAfterDays) * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject for the extension context, as a self-signed
  // certificate requires.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign");
  // Writes into a memory BIO and copies the text out before freeing it, since the data pointer
  // points into the BIO's own memory.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return out;
  };
  std::string certPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string keyPEM =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certPEM, keyPEM};
}

// Parses the PEM and re-encodes it as DER. Passing a null pointer makes i2d_X509 allocate the
// buffer, which is copied and then released with OPENSSL_free.
std::vector<std::uint8_t> SSTPTestTLSServer::derOf(const std::string& certificatePEM) {
  BIO* bio = BIO_new_mem_buf(certificatePEM.data(), static_cast<int>(certificatePEM.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(cert != nullptr, "PEM_read_bio_X509");
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  std::vector<std::uint8_t> out(der, der + size);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

}  // namespace tesk::testing
