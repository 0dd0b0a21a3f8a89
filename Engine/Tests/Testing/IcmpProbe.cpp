#include "Testing/IcmpProbe.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include "ovpn/TunPacketCodec.hpp"

namespace ovpn::testing {
namespace {

std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2)
    sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

Bytes icmpEchoRequest(const std::string& src, const std::string& dst, std::uint16_t id,
                      std::uint16_t seq, std::size_t payloadSize) {
  Bytes p(20 + 8 + payloadSize);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  inet_pton(AF_INET, src.c_str(), p.data() + 12);
  inet_pton(AF_INET, dst.c_str(), p.data() + 16);
  std::uint16_t c = checksum(p.data(), 20);
  p[10] = static_cast<std::uint8_t>(c >> 8);
  p[11] = static_cast<std::uint8_t>(c);
  std::uint8_t* icmp = p.data() + 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<std::uint8_t>(id >> 8);
  icmp[5] = static_cast<std::uint8_t>(id);
  icmp[6] = static_cast<std::uint8_t>(seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(seq);
  for (std::size_t i = 0; i < payloadSize; ++i) icmp[8 + i] = static_cast<std::uint8_t>(i * 7);
  c = checksum(icmp, 8 + payloadSize);
  icmp[2] = static_cast<std::uint8_t>(c >> 8);
  icmp[3] = static_cast<std::uint8_t>(c);
  return p;
}

bool sendEcho(int fd, const std::string& src, const std::string& dst, std::uint16_t id,
              std::uint16_t seq, std::size_t payloadSize) {
  auto datagram = TunPacketCodec::encode(icmpEchoRequest(src, dst, id, seq, payloadSize));
  return ::send(fd, datagram->data(), datagram->size(), 0) >= 0;
}

void collectEchoReplies(int fd, const std::string& dst, std::uint16_t id,
                        std::set<std::uint16_t>& awaited, std::chrono::milliseconds timeout,
                        std::size_t payloadSize) {
  std::uint8_t want[4];
  inet_pton(AF_INET, dst.c_str(), want);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Bytes buf(70000);
  while (!awaited.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) continue;
    auto packet = TunPacketCodec::decode(ByteView(buf.data(), static_cast<std::size_t>(n)));
    if (!packet || packet->size() < 28 || ((*packet)[0] >> 4) != 4) continue;
    const std::uint8_t* ip = packet->data();
    std::size_t ihl = static_cast<std::size_t>(ip[0] & 15) * 4;
    if (ip[9] != 1 || !std::equal(want, want + 4, ip + 12) || packet->size() < ihl + 8) continue;
    const std::uint8_t* icmp = ip + ihl;
    if (icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id && packet->size() == 20 + 8 + payloadSize) {
      awaited.erase(static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]));
    }
  }
}

bool pingThroughTunnel(int fd, const std::string& src, const std::string& dst, std::uint16_t id,
                       std::uint16_t seq, std::chrono::milliseconds timeout,
                       std::size_t payloadSize) {
  if (!sendEcho(fd, src, dst, id, seq, payloadSize)) return false;
  std::set<std::uint16_t> awaited{seq};
  collectEchoReplies(fd, dst, id, awaited, timeout, payloadSize);
  return awaited.empty();
}

}  // namespace ovpn::testing
