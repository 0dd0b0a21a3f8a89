// A packet flow for tests backed by a datagram socket pair, like a TUN device: raw IP packets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/OVPacketFlow.hpp"

namespace tesk::testing {

// The test holds the "system" end: a packet it sends there waits in the flow, as in a device's
// queue, until the reader takes it with readWaiting (up to 64 at a time, protocols taken from
// the version nibble); a packet the bridge writes to the flow arrives there. deliver() hands a
// hand-made batch to the next readWaiting (for malformed batches). Only reading on the caller is
// offered: readPackets arms a reader that is never called.
class SocketPairOVPacketFlow final : public OVPacketFlow {
 public:
  SocketPairOVPacketFlow();
  ~SocketPairOVPacketFlow() override;

  void readPackets(ReadHandler handler) override;
  bool readOnCaller() override { return true; }
  // Polls readable while packets wait at the flow's end or a delivered batch waits.
  int readinessDescriptor() const override { return readiness_; }
  bool readWaiting(Packets& packets, Protocols& protocols) override;
  bool writePackets(const Packets& packets, const Protocols& protocols) override;

  // Sends one raw IP packet into the flow, as the system would.
  void inject(const std::vector<std::uint8_t>& packet);
  // Has the next readWaiting hand out this batch, before anything else that waits.
  void deliver(Packets packets, Protocols protocols);
  // The next packet written by the bridge, or none after `limit`.
  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether a reader was armed with readPackets.
  bool armed() const;

  // The threads that last read on the caller's behalf and last wrote.
  std::thread::id readingThread() const;
  std::thread::id writingThread() const;

  std::vector<std::int32_t> writtenProtocols() const;
  // The number of packets in each accepted writePackets call, in call order.
  std::vector<std::size_t> writtenBatchSizes() const;
  std::atomic<bool> acceptWrites{true};
  std::atomic<int> writeCalls{0};

 private:
  int systemEnd_ = -1;  // the test's side
  int flowEnd_ = -1;    // the flow's side
  int delivered_ = -1;  // an eventfd, readable while a delivered batch waits
  int readiness_ = -1;  // an epoll descriptor over flowEnd_ and delivered_
  mutable std::mutex mutex_;
  bool armed_ = false;
  std::optional<std::pair<Packets, Protocols>> batch_;
  std::thread::id readingThread_;
  std::thread::id writingThread_;
  std::vector<std::int32_t> protocols_;
  std::vector<std::size_t> batchSizes_;
};

}  // namespace tesk::testing
