/*
 * Sends ICMP echo requests over a non-blocking raw IPv4 socket and counts replies that match this
 * process's identifier, the target address and the expected size. The caller alternates send and
 * receive on its own timer; neither waits, so receive drains only what has already arrived. The
 * constructor opens the socket and open reports whether that worked.
 */
#include "TeskDemo/app/DemoPing.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tesk::demo {

namespace {

// The Internet checksum: big-endian 16-bit words summed, carries folded back, then complemented;
// an odd last byte is padded with a zero low byte.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2 == 1) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

DemoPing::DemoPing(std::string target, std::uint16_t count, std::size_t payload)
    : target_(std::move(target)),
      count_(count),
      payload_(payload),
      id_(static_cast<std::uint16_t>(::getpid())) {
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
}

DemoPing::~DemoPing() {
  if (fd_ >= 0) ::close(fd_);
}

bool DemoPing::send() {
  if (fd_ < 0 || sent_ >= count_) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, target_.c_str(), &to.sin_addr) != 1) return false;
  // Eight header bytes then the payload filled with 0x5a; the checksum field stays zero while the
  // sum is computed.
  std::vector<std::uint8_t> packet(8 + payload_, 0x5a);
  packet[0] = ICMP_ECHO;
  packet[1] = 0;
  packet[2] = packet[3] = 0;
  packet[4] = static_cast<std::uint8_t>(id_ >> 8);
  packet[5] = static_cast<std::uint8_t>(id_);
  // The sequence number is the count already sent, big-endian: the first request carries 0.
  packet[6] = static_cast<std::uint8_t>(sent_ >> 8);
  packet[7] = static_cast<std::uint8_t>(sent_);
  const std::uint16_t sum = checksum(packet.data(), packet.size());
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);
  // sent_ advances even if sendto then fails, so a failed request still uses up one of count.
  ++sent_;
  return ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(packet.size());
}

void DemoPing::receive() {
  if (fd_ < 0) return;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // On the non-blocking socket an empty queue returns -1, which ends the drain.
    if (n <= 0) return;
    // A raw IPv4 socket hands over the IP header too.
    const std::size_t header = static_cast<std::size_t>(buffer[0] & 0x0f) * 4;
    if (static_cast<std::size_t>(n) < header + 8) continue;
    const std::uint8_t* icmp = buffer.data() + header;
    char address[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    const std::uint16_t id = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
    if (icmp[0] == ICMP_ECHOREPLY && id == id_ && target_ == address &&
        static_cast<std::size_t>(n) == header + 8 + payload_) {
      ++received_;
    }
  }
}

}  // namespace tesk::demo
