// A real tun device in a network namespace, relayed to the engine's tunnel
// descriptor, so kernel TCP can run through the engine in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/tunnel/TcpSegmentCoalescer.hpp"

namespace ovpn {
class Client;
}

namespace ovpn::testing {

class KernelTunnel {
 public:
  // Creates device `name` in `netns` (empty: the caller's own namespace, which needs no
  // CAP_SYS_ADMIN) with `address` (CIDR), adds `route` via
  // `gateway`, and relays between it and `engineFd`'s peer end `peerFd`: on
  // a thread of its own, or, given `loop`, on that client's session loop
  // (construct it on the session's thread then, e.g. in
  // tun_builder_establish; the relay ends with the session).
  KernelTunnel(const std::string& netns, const std::string& name, const std::string& address,
               const std::string& route, const std::string& gateway, int peerFd,
               Client* loop = nullptr);
  ~KernelTunnel();
  bool ok() const { return tunFd_ >= 0; }

 private:
  void relay();
  // One batch each way: up to kBatch packets.
  void fromDevice();
  void fromPeer();

  static constexpr int kBatch = 64;
  static constexpr std::size_t kRoom = 16;  // before each slot, for the device's header
  static constexpr std::size_t kSlot = kRoom + 4 + 65536;

  std::unique_ptr<std::uint8_t[]> slots_;  // kBatch slots, touched as used
  tesk::platform::TcpSegmentCoalescer coalescer_;
  std::vector<tesk::platform::TcpSegmentCoalescer::View> packets_;
  int tunFd_ = -1;
  int peerFd_;
  int wakeFd_ = -1;         // eventfd: wakes the relay out of its wait to stop
  Client* loop_ = nullptr;  // the session whose loop relays, if any
  std::atomic<bool> stop_{false};
  // When fromDevice last ran: after a quiet spell it reads one packet (see there).
  std::chrono::steady_clock::time_point lastDeviceRead_{};
  std::thread thread_;
};

// Runs `fn` on a new thread inside `netns` and waits for it; on this thread when `netns` is empty.
void runInNetns(const std::string& netns, const std::function<void()>& fn);

}  // namespace ovpn::testing
