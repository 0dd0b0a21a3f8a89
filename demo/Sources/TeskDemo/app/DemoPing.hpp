// ICMP echo from this process's network namespace, driven by the caller's timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tesk::demo {

// A raw ICMP socket (needs root or CAP_NET_RAW) that sends `count` echo requests of `payload`
// bytes to an IPv4 address, one per send() call, and counts the matching replies. Never blocks.
class DemoPing {
 public:
  DemoPing(std::string target, std::uint16_t count, std::size_t payload);
  ~DemoPing();
  DemoPing(const DemoPing&) = delete;
  DemoPing& operator=(const DemoPing&) = delete;

  bool open() const { return fd_ >= 0; }
  // Sends the next request when any is left; false when none is or sending failed.
  bool send();
  // Reads the replies that arrived so far.
  void receive();

  std::uint16_t sent() const { return sent_; }
  std::uint16_t received() const { return received_; }
  std::uint16_t count() const { return count_; }

 private:
  std::string target_;
  std::uint16_t count_;
  std::size_t payload_;
  std::uint16_t id_;
  int fd_ = -1;
  std::uint16_t sent_ = 0;
  std::uint16_t received_ = 0;
};

}  // namespace tesk::demo
