/*
 * Builds the packets the bridge tests send, waits for conditions, reads datagrams and serves the
 * fixture's bridge on its loop. Packets go in on the flow side and come out of the engine
 * descriptor as datagrams with four bytes ahead of the packet. Index tags in packet bytes 1 and 2
 * therefore show up at datagram offsets 5 and 6.
 */
#include "OVPacketBridgeFixture.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "TeskCore/openvpn/OVPacketCodec.hpp"

namespace tesk::testing {

Bytes packet(std::uint8_t first, std::size_t size) {
  Bytes out(size, 0xAB);
  out[0] = first;
  return out;
}

// Checks the condition every 2 ms and returns false once the deadline has passed with the
// condition still false.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<Bytes> receiveDatagram(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
  // Room for a datagram of up to 70000 bytes, trimmed afterwards to the length recv reports.
  Bytes buffer(70000);
  const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::pair<Bytes, std::int32_t> numbered(std::size_t index) {
  // For example, index 3 gives a 43-byte IPv6 packet starting 0x60 with index bytes 3 and 0, and
  // index 4 gives a 24-byte IPv4 packet.
  const bool v6 = index % 3 == 0;
  Bytes out = packet(v6 ? 0x60 : 0x45, (v6 ? 40 : 20) + index % 70);
  out[1] = static_cast<std::uint8_t>(index);
  out[2] = static_cast<std::uint8_t>(index >> 8);
  return {out, v6 ? OVPacketCodec::ipv6 : OVPacketCodec::ipv4};
}

Bytes counted(std::size_t index, std::size_t size) {
  Bytes p = packet(0x45, size);
  p[1] = static_cast<std::uint8_t>(index);
  p[2] = static_cast<std::uint8_t>(index >> 8);
  return p;
}

void expectAllInOrder(int engine, std::size_t count, std::size_t size) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto datagram = receiveDatagram(engine);
    ASSERT_TRUE(datagram.has_value()) << "packet " << i << " lost";
    ASSERT_EQ(datagram->size(), 4 + size);
    // Bytes 5 and 6 hold the packet's little-endian index, which must equal the order in which it
    // was read.
    ASSERT_EQ((*datagram)[5] | (*datagram)[6] << 8, static_cast<int>(i));
  }
}

void BridgeFixture::serve() {
  bridge->start();
  bool served = false;
  // serveOn is called from inside the loop, and its result is asserted only after run has
  // returned.
  loop.run([&] { served = bridge->serveOn(loop); });
  ASSERT_TRUE(served);
}

void BridgeFixture::sendFromEngine(const Bytes& datagram) const {
  ASSERT_EQ(::send(engine, datagram.data(), datagram.size(), MSG_DONTWAIT),
            static_cast<ssize_t>(datagram.size()));
}

void BridgeFixture::expectFailedOnce(const std::function<void()>& again) {
  ASSERT_TRUE(waitFor([&] { return failures.load() == 1; }));
  EXPECT_FALSE(bridge->traffic(attempt).has_value());
  again();
  loop.settle();
  EXPECT_FALSE(bridge->traffic(attempt).has_value());
  EXPECT_EQ(failures.load(), 1);
}

}  // namespace tesk::testing
