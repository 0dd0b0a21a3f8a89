// A real tun device in a network namespace, relayed to the engine's tunnel
// descriptor, so kernel TCP can run through the engine in tests.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace ovpn::testing {

class KernelTunnel {
 public:
  // Creates device `name` in `netns` with `address` (CIDR), adds `route` via
  // `gateway`, and relays between it and `engineFd`'s peer end `peerFd`.
  KernelTunnel(const std::string& netns, const std::string& name, const std::string& address,
               const std::string& route, const std::string& gateway, int peerFd);
  ~KernelTunnel();
  bool ok() const { return tunFd_ >= 0; }

 private:
  void relay();

  int tunFd_ = -1;
  int peerFd_;
  int wakeFd_ = -1;  // eventfd: wakes the relay out of its wait to stop
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs `fn` on a new thread inside `netns` and waits for it.
void runInNetns(const std::string& netns, const std::function<void()>& fn);

}  // namespace ovpn::testing
