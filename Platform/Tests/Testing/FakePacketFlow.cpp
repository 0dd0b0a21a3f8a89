/*
 * Implements the fake's two read modes under one mutex. readPackets arms a one-shot handler, which
 * deliver() disarms and then calls outside the lock. readOnCaller switches to queuing: deliver()
 * appends the batch to waiting_ and bumps the eventfd, and readWaiting drains both. changed_ wakes
 * a deliver() that is blocked until a reader is armed, caller mode is chosen or the flow closes.
 */
#include "Testing/FakePacketFlow.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace tesk::testing {

namespace {

// Compares the first byte's high nibble with the family. A packet starting 0x45 gives version 4
// and matches only familyIPv4; an empty packet never matches.
bool matches(const platform::PacketFlow::Packet& packet, std::int32_t family) {
  if (packet.empty()) return false;
  const int version = packet[0] >> 4;
  return (family == platform::PacketFlow::familyIPv4 && version == 4) ||
         (family == platform::PacketFlow::familyIPv6 && version == 6);
}

}  // namespace

FakePacketFlow::FakePacketFlow(std::string name, int index)
    : name_(std::move(name)), index_(index), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (ready_ < 0) throw std::runtime_error("eventfd");
}

FakePacketFlow::~FakePacketFlow() {
  ::close(ready_);
}

bool FakePacketFlow::readOnCaller() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Clearing handler_ drops any armed reader, so every later delivery queues; the notify wakes a
  // deliver() waiting for a mode.
  onCaller_ = true;
  handler_ = nullptr;
  changed_.notify_all();
  return true;
}

bool FakePacketFlow::readWaiting(Packets& packets, Families& families) {
  std::lock_guard lock(mutex_);
  if (closed_ || !onCaller_) return false;
  packets = std::exchange(waiting_, {});
  families = std::exchange(waitingFamilies_, {});
  // Reading the eventfd resets its counter, so readinessDescriptor stays unreadable until the next
  // deliver(). EFD_NONBLOCK keeps this read from blocking when nothing was delivered.
  std::uint64_t count;
  (void)::read(ready_, &count, sizeof count);
  return true;
}

void FakePacketFlow::readPackets(ReadHandler handler) {
  std::lock_guard lock(mutex_);
  if (closed_ || onCaller_) return;
  handler_ = std::move(handler);
  changed_.notify_all();
}

bool FakePacketFlow::writePackets(const Packets& packets, const Families& families) {
  std::lock_guard lock(mutex_);
  // A batch is all or nothing: a length mismatch or one packet of the wrong version refuses it
  // before anything is recorded.
  if (closed_ || !accept_ || packets.size() != families.size()) return false;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (!matches(packets[i], families[i])) return false;
  }
  written_.insert(written_.end(), packets.begin(), packets.end());
  writtenFamilies_.insert(writtenFamilies_.end(), families.begin(), families.end());
  return true;
}

void FakePacketFlow::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  handler_ = nullptr;
  changed_.notify_all();
}

bool FakePacketFlow::deliver(Packets packets, Families families, std::chrono::milliseconds limit) {
  ReadHandler handler;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit,
                           [&] { return closed_ || onCaller_ || handler_ != nullptr; })) {
      return false;
    }
    if (closed_) return false;
    if (onCaller_) {
      waiting_.insert(waiting_.end(), packets.begin(), packets.end());
      waitingFamilies_.insert(waitingFamilies_.end(), families.begin(), families.end());
      const std::uint64_t one = 1;
      return ::write(ready_, &one, sizeof one) == sizeof one;
    }
    // Disarming under the lock gives each armed reader exactly one batch. The handler runs
    // unlocked, so it can call readPackets to re-arm without deadlocking on the non-recursive
    // mutex.
    handler = std::exchange(handler_, nullptr);
  }
  handler(std::move(packets), std::move(families));
  return true;
}

bool FakePacketFlow::armed() const {
  std::lock_guard lock(mutex_);
  return handler_ != nullptr;
}

bool FakePacketFlow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

platform::PacketFlow::Packets FakePacketFlow::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

platform::PacketFlow::Families FakePacketFlow::writtenFamilies() const {
  std::lock_guard lock(mutex_);
  return writtenFamilies_;
}

void FakePacketFlow::setAcceptWrites(bool accept) {
  std::lock_guard lock(mutex_);
  accept_ = accept;
}

}  // namespace tesk::testing
