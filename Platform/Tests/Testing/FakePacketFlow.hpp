// A scriptable packet flow for tests: the test plays the system side of a TUN device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "TeskPlatform/tunnel/PacketFlow.hpp"

namespace tesk::testing {

// deliver() hands a batch to the armed reader on the test's thread (waiting for one to be
// armed), or, once read on the caller, to its next readWaiting (readinessDescriptor polls
// readable meanwhile); what the flow's user writes is kept in written(). Follows PacketFlow's
// refusal rules (lengths, family numbers, version nibbles, closed). Thread-safe.
class FakePacketFlow final : public platform::PacketFlow {
 public:
  explicit FakePacketFlow(std::string name = "teskvpn0", int index = 7);
  ~FakePacketFlow() override;
  FakePacketFlow(const FakePacketFlow&) = delete;
  FakePacketFlow& operator=(const FakePacketFlow&) = delete;

  std::string deviceName() const override { return name_; }
  int interfaceIndex() const override { return index_; }
  void readPackets(ReadHandler handler) override;
  bool readOnCaller() override;
  int readinessDescriptor() const override { return ready_; }
  bool readWaiting(Packets& packets, Families& families) override;
  bool writePackets(const Packets& packets, const Families& families) override;
  void close() override;
  std::map<std::string, std::uint64_t> dropCounters() const override { return drops; }
  std::map<std::string, std::uint64_t> drops;  // set before the flow is in use

  // Waits (up to `limit`) for an armed reader, disarms it and calls it with the batch; once read
  // on the caller, queues the batch for readWaiting. False on time-out or after close.
  bool deliver(Packets packets, Families families,
               std::chrono::milliseconds limit = std::chrono::seconds(5));
  bool armed() const;
  bool closed() const;
  // Every accepted packet, in order, with its family.
  Packets written() const;
  Families writtenFamilies() const;
  // While false, writePackets refuses everything.
  void setAcceptWrites(bool accept);

 private:
  std::string name_;
  int index_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  ReadHandler handler_;
  bool onCaller_ = false;
  int ready_;  // an eventfd, readable while a batch waits for readWaiting
  Packets waiting_;
  Families waitingFamilies_;
  bool closed_ = false;
  bool accept_ = true;
  Packets written_;
  Families writtenFamilies_;
};

}  // namespace tesk::testing
