// The in-memory FakeServer on a TCP listener at 127.0.0.1, for tests that run a Client's own loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Testing/FakeServer.hpp"

namespace ovpn::testing {

// Serves one connection on a thread of its own, with its own clock (the steady clock): the
// client's held LoopClock does not move it. The test asks it, from any thread, to start a
// renegotiation or to send a data packet; they happen in order on its thread.
class FakeServerPeer {
 public:
  struct Options {
    bool silent = false;  // accepts and reads, never answers
    FakeServer::Script script;
  };

  explicit FakeServerPeer(Options options);
  ~FakeServerPeer();  // closes the connection and joins
  FakeServerPeer(const FakeServerPeer&) = delete;
  FakeServerPeer& operator=(const FakeServerPeer&) = delete;

  int port() const { return port_; }
  // Starts a renegotiation of `keyId`; with `answer` false the server ignores its handshake.
  void renegotiate(std::uint8_t keyId, bool answer);
  // Sends a DATA_V2 packet under `keyId` whose tag no key matches.
  void sendUndecryptableData(std::uint8_t keyId);
  // Sends `text` as a control message on the agreed key `keyId`.
  void sendText(std::uint8_t keyId, const std::string& text);
  // Waits until `done` (read under the peer's lock, with the counts below) holds; false after
  // `timeout`.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  // Under the peer's lock (inside waitUntil's `done`), or after the peer is gone.
  int clientPackets = 0;                 // every packet the client sent
  std::vector<std::string> clientTexts;  // the client's control messages after its key method
  int clientKeyMethods = 0;

 private:
  void run();
  void command(std::function<void(FakeServer&, std::vector<Bytes>&)> c);

  Options options_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: a command is waiting
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(FakeServer&, std::vector<Bytes>&)>> commands_;
  std::thread thread_;
};

}  // namespace ovpn::testing
