// A packet bridge over a socket-pair flow on a loop of the test's, and the packets the bridge's
// tests send through it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "Testing/PollLoop.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"

namespace tesk::testing {

using Bytes = std::vector<std::uint8_t>;

inline const std::string attempt = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

Bytes packet(std::uint8_t first, std::size_t size);

bool waitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(5));

std::optional<Bytes> receiveDatagram(int fd, int timeoutMs = 5000);

// Packet `index` of a stream: every third one IPv6, sizes varying, the index in the payload.
std::pair<Bytes, std::int32_t> numbered(std::size_t index);

// Packet `index` of a run of IPv4 packets of one size, the index in its second and third bytes.
Bytes counted(std::size_t index, std::size_t size);

// Reads `count` such packets from the engine's end: each arrives, once and in order.
void expectAllInOrder(int engine, std::size_t count, std::size_t size);

// A bridge over a socket-pair flow, and the loop that serves it as the engine's would (declared
// after the bridge: it stops serving before the bridge goes).
struct BridgeFixture {
  std::shared_ptr<SocketPairOVPacketFlow> flow = std::make_shared<SocketPairOVPacketFlow>();
  std::atomic<int> failures{0};
  std::thread::id failureThread;  // written before failures counts up
  std::unique_ptr<OVPacketBridge> bridge = std::make_unique<OVPacketBridge>(flow, [this] {
    failureThread = std::this_thread::get_id();
    ++failures;
  });
  int engine = bridge->engineDescriptor();
  PollLoop loop;

  // Arms the bridge and serves it on the loop.
  void serve();
  void sendFromEngine(const Bytes& datagram) const;
  // Waits for the one failure report, then offers `again` (inputs that report a failure on a
  // bridge that is still relaying: the cases' own triggers) and makes sure no second report
  // follows. The loop has acted on them once it has settled; a report it started then would have
  // ended by the time the bridge is gone (its destructor waits for the reporting thread).
  void expectFailedOnce(const std::function<void()>& again);
};

}  // namespace tesk::testing
