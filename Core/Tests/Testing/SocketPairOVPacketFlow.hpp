// A packet flow for tests backed by a datagram socket pair, like a TUN device: raw IP packets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "TeskCore/openvpn/OVPacketFlow.hpp"

namespace tesk::testing {

// The test holds the "system" end: a packet it sends there reaches the flow's reader in a batch
// (on the flow's own pump thread, protocols taken from the version nibble), or, once read on the
// caller, waits in the flow as in a device's queue until readWaiting takes up to 64 of it; a
// packet the bridge writes to the flow arrives there. For malformed batches, deliver() hands a
// hand-made one to the armed reader directly and queueForRead() to the next readWaiting.
class SocketPairOVPacketFlow final : public OVPacketFlow {
 public:
  SocketPairOVPacketFlow();
  ~SocketPairOVPacketFlow() override;

  void readPackets(ReadHandler handler) override;
  // After readOnCaller() the pump stays parked and the caller reads the flow's end itself.
  bool readOnCaller() override;
  // Polls readable while packets wait at the flow's end or a queued batch waits.
  int readinessDescriptor() const override { return readiness_; }
  bool readWaiting(Packets& packets, Protocols& protocols) override;
  bool writePackets(const Packets& packets, const Protocols& protocols) override;

  // Sends one raw IP packet into the flow, as the system would.
  void inject(const std::vector<std::uint8_t>& packet);
  // Waits until a reader is armed, then calls it with the batch on this thread; false on time-out.
  bool deliver(Packets packets, Protocols protocols,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Has the next readWaiting hand out this batch, before anything else that waits.
  void queueForRead(Packets packets, Protocols protocols);
  // The next packet written by the bridge, or none after `limit`.
  std::optional<std::vector<std::uint8_t>> receive(
      std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits until a reader is armed.
  bool waitArmed(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Whether a reader is armed now, and the thread that armed the latest one.
  bool armed() const;
  std::thread::id armingThread() const;

  // The threads that last read on the caller's behalf and last wrote.
  std::thread::id readingThread() const;
  std::thread::id writingThread() const;

  std::vector<std::int32_t> writtenProtocols() const;
  // The number of packets in each accepted writePackets call, in call order.
  std::vector<std::size_t> writtenBatchSizes() const;
  std::atomic<bool> acceptWrites{true};
  std::atomic<int> writeCalls{0};

 private:
  void pump();
  // Up to 64 waiting packets.
  void readBatch(std::vector<std::uint8_t>& buffer, Packets& packets, Protocols& protocols);

  int systemEnd_ = -1;  // the test's side
  int flowEnd_ = -1;    // the flow's side
  int queued_ = -1;     // an eventfd, readable while a queued batch waits
  int readiness_ = -1;  // an epoll descriptor over flowEnd_ and queued_
  mutable std::mutex mutex_;
  std::condition_variable armedChanged_;
  ReadHandler handler_;
  std::thread::id armingThread_;
  bool quit_ = false;
  bool onCaller_ = false;
  bool pumping_ = false;  // the pump is between its wait and its delivery
  std::optional<std::pair<Packets, Protocols>> batch_;
  std::thread::id readingThread_;
  std::thread::id writingThread_;
  std::vector<std::int32_t> protocols_;
  std::vector<std::size_t> batchSizes_;
  std::thread pump_;
};

}  // namespace tesk::testing
