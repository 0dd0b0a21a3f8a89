// ICMP and ICMPv6 echo helpers for tests that play the far end of a TUN device.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tesk::testing {

// A raw ICMP (or ICMPv6) socket in the calling thread's network namespace that sends echo
// requests and waits for their replies.
class IcmpPinger {
 public:
  explicit IcmpPinger(bool ipv6);
  ~IcmpPinger();
  IcmpPinger(const IcmpPinger&) = delete;
  IcmpPinger& operator=(const IcmpPinger&) = delete;

  // An echo request of `size` bytes (at least 16) of ICMP message.
  bool send(const std::string& destination, std::uint16_t identifier, std::uint16_t sequence,
            std::size_t size = 16);
  // The sequence number of the next echo reply with `identifier`, or none after `limit`.
  std::optional<std::uint16_t> awaitReply(std::uint16_t identifier,
                                          std::chrono::milliseconds limit);

 private:
  bool ipv6_;
  int fd_ = -1;
};

// The echo reply to an IPv4 or IPv6 echo request packet (addresses swapped, checksums made);
// none when `request` is no echo request.
std::optional<std::vector<std::uint8_t>> echoReplyTo(const std::vector<std::uint8_t>& request);

}  // namespace tesk::testing
