// A TLS test peer for the SSTP client: listens on a loopback (or any) address and runs a
// blocking script per connection on its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tesk::testing {

// One accepted connection as its script sees it. Reads and writes block, bounded in time.
class SSTPTestTLSConnection {
 public:
  virtual ~SSTPTestTLSConnection() = default;
  // Writes all bytes; false when the connection is gone.
  virtual bool write(const std::vector<std::uint8_t>& bytes) = 0;
  // The next bytes the client sent (at most `max`), none on close, error or time-out.
  virtual std::optional<std::vector<std::uint8_t>> read(
      std::size_t max, std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;
  // Exactly `count` bytes, or none.
  std::optional<std::vector<std::uint8_t>> readExactly(
      std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Sends the TLS close alert and closes the socket.
  virtual void close() = 0;
  // Ends the TCP connection without the TLS close alert: the client sees a truncated stream.
  virtual void dropTCP() = 0;
  // The server name the client sent, "" when none.
  virtual std::string serverName() const = 0;
  // True once a read found the client's side closed (or the connection broken).
  virtual bool clientClosed() const = 0;
  // True once the server is shutting down.
  virtual bool stopping() const = 0;
};

class SSTPTestTLSServer {
 public:
  struct Options {
    std::string certificatePEM;  // empty: accept TCP and never start TLS (a silent peer)
    std::string keyPEM;
    std::string listenAddress = "127.0.0.1";
    std::uint16_t port = 0;      // 0: any free port
    int maxProtocolVersion = 0;  // e.g. TLS1_1_VERSION; 0: the library's highest
  };
  using Script = std::function<void(SSTPTestTLSConnection&)>;

  SSTPTestTLSServer(Options options, Script script);
  // Stops accepting, ends open connections and joins every thread.
  ~SSTPTestTLSServer();

  std::uint16_t port() const { return port_; }
  // Connections whose TLS handshake completed (or, without TLS, that were accepted).
  int established() const { return established_.load(); }
  // The server names of the established connections, in order ("" for none).
  std::vector<std::string> serverNames() const;

  // A self-signed server certificate for `name`, valid from `notBeforeDays` to `notAfterDays`
  // relative to now (negative: in the past). Returns {certificatePEM, keyPEM}.
  static std::pair<std::string, std::string> selfSigned(const std::string& name, int notBeforeDays,
                                                        int notAfterDays);
  // The DER bytes of a PEM certificate.
  static std::vector<std::uint8_t> derOf(const std::string& certificatePEM);

 private:
  class Connection;
  void acceptLoop();

  Options options_;
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stopping_{false};
  std::atomic<int> established_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> serverNames_;
  std::vector<int> openSockets_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tesk::testing
