/*
 * Sends and awaits echo messages on a raw ICMP socket, and builds echo replies to whole captured
 * IP packets, recomputing each checksum it invalidates. The socket is opened in the constructor.
 * If that fails, fd_ holds -1: sendto then fails, so send returns false, and poll ignores the
 * descriptor, so awaitReply waits out its limit and returns none.
 */
#include "Testing/IcmpEcho.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Testing/InternetChecksum.hpp"

namespace tesk::testing {

IcmpPinger::IcmpPinger(bool ipv6) : ipv6_(ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                 ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
}

IcmpPinger::~IcmpPinger() {
  if (fd_ >= 0) ::close(fd_);
}

bool IcmpPinger::send(const std::string& destination, std::uint16_t identifier,
                      std::uint16_t sequence, std::size_t size) {
  // At least 16 bytes, so the 8-byte header and the 8-byte marker text fit. The remaining bytes,
  // and the checksum field until it is computed, stay zero.
  std::vector<std::uint8_t> bytes(std::max<std::size_t>(size, 16));
  std::uint8_t* message = bytes.data();
  message[0] = static_cast<std::uint8_t>(ipv6_ ? 128 : 8);
  putBigEndian16(message + 4, identifier);
  putBigEndian16(message + 6, sequence);
  std::memcpy(message + 8, "teskping", 8);
  // The sum is taken with the checksum field still zero; writing its complement at offset 2 makes
  // a receiver's sum over the message fold to 0.
  if (!ipv6_)
    putBigEndian16(message + 2,
                   checksumOf(checksumSum(message, bytes.size())));  // the kernel does v6
  sockaddr_storage address{};
  socklen_t length;
  if (ipv6_) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, destination.c_str(), &v6->sin6_addr) != 1) return false;
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    if (::inet_pton(AF_INET, destination.c_str(), &v4->sin_addr) != 1) return false;
    length = sizeof *v4;
  }
  return ::sendto(fd_, message, bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length) ==
         static_cast<ssize_t>(bytes.size());
}

std::optional<std::uint16_t> IcmpPinger::awaitReply(std::uint16_t identifier,
                                                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t buffer[2048];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd_, POLLIN, 0};
    // A time-out, error or interrupted poll loops back to the deadline check, which ends the wait.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    // IPv4 raw sockets deliver the IP header too; IPv6 ones only the ICMPv6 message.
    const std::size_t offset = ipv6_ ? 0 : static_cast<std::size_t>(buffer[0] & 0x0F) * 4;
    // The offset comes from the header-length nibble: 0x45 gives 5 words, or 20 bytes. A datagram
    // too short to hold an 8-byte ICMP header after that is skipped.
    if (static_cast<std::size_t>(n) < offset + 8) continue;
    const std::uint8_t* icmp = buffer + offset;
    // Only echo replies (type 0, or 129 for ICMPv6) carrying the wanted identifier end the wait;
    // anything else the raw socket receives is skipped.
    if (icmp[0] != (ipv6_ ? 129 : 0)) continue;
    if (((icmp[4] << 8) | icmp[5]) != identifier) continue;
    return static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
  }
}

std::optional<std::vector<std::uint8_t>> echoReplyTo(const std::vector<std::uint8_t>& request) {
  std::vector<std::uint8_t> reply = request;
  // 28 bytes is a minimal 20-byte IPv4 header plus an 8-byte ICMP header. Packets with options are
  // checked against header + 8 below.
  if (reply.size() >= 28 && (reply[0] >> 4) == 4) {
    const std::size_t header = static_cast<std::size_t>(reply[0] & 0x0F) * 4;
    if (reply[9] != IPPROTO_ICMP || reply.size() < header + 8 || reply[header] != 8) {
      return std::nullopt;
    }
    // Swaps source (bytes 12 to 15) with destination (16 to 19) and sets TTL 64. The header
    // checksum is then zeroed and recomputed over the header alone.
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    reply[8] = 64;
    putBigEndian16(&reply[10], 0);
    putBigEndian16(&reply[10], checksumOf(checksumSum(reply.data(), header)));
    // Type 0 marks an echo reply. The ICMP checksum is zeroed and summed again over everything
    // after the IP header, since the type changed.
    reply[header] = 0;
    putBigEndian16(&reply[header + 2], 0);
    putBigEndian16(&reply[header + 2],
                   checksumOf(checksumSum(reply.data() + header, reply.size() - header)));
    return reply;
  }
  if (reply.size() >= 48 && (reply[0] >> 4) == 6) {
    // The next-header byte must be ICMPv6 and the message an echo request, so a packet with
    // extension headers is not answered.
    if (reply[6] != IPPROTO_ICMPV6 || reply[40] != 128) return std::nullopt;
    std::swap_ranges(reply.begin() + 8, reply.begin() + 24, reply.begin() + 24);
    reply[7] = 64;
    reply[40] = 129;
    putBigEndian16(&reply[42], 0);
    const std::size_t length = reply.size() - 40;
    // ICMPv6 checksums cover a pseudo-header: both addresses (32 bytes from offset 8, already
    // swapped), the message length and next-header value 58. These are summed before the message
    // itself.
    std::uint32_t total = checksumSum(reply.data() + 8, 32);  // source and destination
    total += static_cast<std::uint32_t>(length) + IPPROTO_ICMPV6;
    putBigEndian16(&reply[42], checksumOf(checksumSum(reply.data() + 40, length, total)));
    return reply;
  }
  return std::nullopt;
}

}  // namespace tesk::testing
