/*
 * Sends ICMP echo requests over a raw IPv4 socket and picks out the matching replies. The
 * constructor opens the socket and parses the address, exiting on failure. send builds a 64-byte
 * request carrying the low 16 bits of the process id and the caller's sequence number. receive
 * polls until a deadline and skips anything but an echo reply from that address with the same
 * identifier.
 */
#include "BenchPinger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with a zero
// low byte, carries are folded back in, and the result is complemented.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += std::uint32_t(data[i]) << 8 | data[i + 1];
  if (size % 2) sum += std::uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

BenchPinger::BenchPinger(const char* address) : id_(static_cast<std::uint16_t>(::getpid())) {
  fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd_ < 0 || ::inet_pton(AF_INET, address, &address_) != 1) {
    std::perror("raw ICMP socket");
    std::exit(1);
  }
}

BenchPinger::~BenchPinger() {
  ::close(fd_);
}

bool BenchPinger::send(std::uint16_t seq) {
  // Type 8 and code 0, then the checksum bytes left zero while summing, then identifier and
  // sequence big-endian; the rest of the 64 bytes stays zero.
  std::uint8_t packet[64] = {8,
                             0,
                             0,
                             0,
                             static_cast<std::uint8_t>(id_ >> 8),
                             static_cast<std::uint8_t>(id_),
                             static_cast<std::uint8_t>(seq >> 8),
                             static_cast<std::uint8_t>(seq)};
  const std::uint16_t sum = checksum(packet, sizeof packet);
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address_;
  return ::sendto(fd_, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(sizeof packet);
}

std::optional<std::uint16_t> BenchPinger::receive(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // Round up: a wait of a few microseconds must not become a busy loop of zero timeouts.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((left + 999) / 1000)) <= 0) continue;
    std::uint8_t buffer[1500];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    // 28 bytes is a 20-byte IP header plus an 8-byte ICMP header, the least a reply can be; the
    // actual header length is read from the packet next.
    if (n < 28 || from.sin_addr.s_addr != address_) continue;
    const std::size_t header = (buffer[0] & 0x0F) * 4u;  // a raw socket hands over the IP header
    if (static_cast<std::size_t>(n) < header + 8) continue;
    const std::uint8_t* icmp = buffer + header;
    if (icmp[0] != 0 || (icmp[4] << 8 | icmp[5]) != id_) continue;
    return static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
  }
}

}  // namespace bench
