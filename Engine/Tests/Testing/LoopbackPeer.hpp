// A scripted TCP peer on 127.0.0.1 that plays a misbehaving server, or relays
// to the real server inside a namespace and cuts the server's side.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovpn/Bytes.hpp"

namespace ovpn::testing {

class LoopbackPeer {
 public:
  enum class Mode {
    Silent,           // accepts and reads, never answers
    CloseAfterFirst,  // closes once the client's first packet arrived
    BadLength,        // answers the first packet with a zero frame length
    Relay,            // relays to the server; passes only the first N server packets
  };

  struct Options {
    Mode mode = Mode::Silent;
    std::string netns;  // Relay: where the server is reachable (empty: here)
    std::string host;   // Relay: server address
    int port = 0;       // Relay: server port
    int serverPacketsToPass = 1;
    bool recordPackets = true;  // false: keep no copies (long floods)
    // Relay: the server's control packets reach the client this much later, in their order,
    // while its data packets pass at once, ahead of control packets still held.
    std::chrono::milliseconds serverControlDelay{0};
  };

  explicit LoopbackPeer(Options options);
  explicit LoopbackPeer(Mode mode) : LoopbackPeer(withMode(mode)) {}
  ~LoopbackPeer();

  int port() const { return port_; }
  int clientPackets() const { return clientPackets_.load(); }
  int serverPackets() const { return serverPackets_.load(); }
  // The next data packet from the server is passed on three times: once with
  // one ciphertext byte flipped, then intact, then intact again (a replay).
  void tamperNextServerDataPacket() { tamperNext_ = true; }
  bool tampered() const { return tampered_.load(); }
  // The next data packet from the server is passed on twice: first under key id 7, which the
  // client never agreed, then as it came.
  void misKeyNextServerDataPacket() { misKeyNext_ = true; }
  bool misKeyed() const { return misKeyed_.load(); }
  // Relay: server data packets passed while a server control packet was held (serverControlDelay).
  int dataAheadOfControl() const { return dataAheadOfControl_.load(); }
  // Relay: stops reading what the client sends (a server that stops reading)
  // until called with false; the server's packets still pass.
  void holdClient(bool hold) { holdClient_ = hold; }
  // Relay: the key ids (bit per id) of data packets the client sent.
  unsigned clientDataKeyIds() const { return clientDataKeyIds_.load(); }
  // Every packet seen so far, in arrival order, with its direction.
  std::vector<std::pair<bool, Bytes>> packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  void run();
  static Options withMode(Mode m) {
    Options o;
    o.mode = m;
    return o;
  }

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> clientPackets_{0};
  std::atomic<int> serverPackets_{0};
  std::atomic<bool> tamperNext_{false};
  std::atomic<bool> tampered_{false};
  std::atomic<bool> misKeyNext_{false};
  std::atomic<bool> misKeyed_{false};
  std::atomic<bool> holdClient_{false};
  std::atomic<unsigned> clientDataKeyIds_{0};
  std::atomic<int> dataAheadOfControl_{0};
  mutable std::mutex mutex_;
  std::vector<std::pair<bool, Bytes>> packets_;  // (from client, packet)
  std::thread thread_;
};

// A TCP socket listening on 127.0.0.1 at a port the kernel chose (put in `port`); -1 on failure.
int listenOnLoopback(int& port);

// The profile with its remote line pointed at 127.0.0.1:port.
std::string profileForLoopback(const std::string& profile, int port);

}  // namespace ovpn::testing
