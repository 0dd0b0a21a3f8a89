/*
 * Checks TcpFramer's length-prefixed stream framing. Packets come out whole however the stream is
 * split across reads. A zero or over-limit length leaves the framer refusing everything
 * afterwards. `frame` itself rejects empty and oversized packets.
 */
#include "ovpn/TcpFramer.hpp"

#include <gtest/gtest.h>

namespace ovpn {
namespace {

TEST(TcpFramer, SplitsPacketsAcrossAnyReadBoundaries) {
  Bytes stream;
  // Packets of 1, 2 and 200 bytes, each filled with its own length, so a packet placed wrongly
  // compares unequal.
  for (std::uint8_t n : {1, 2, 200}) {
    Bytes p(n, n);
    Bytes f = TcpFramer::frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Feed the stream in every possible chunk size: the packets come out whole.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    TcpFramer framer;
    std::vector<Bytes> packets;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      // The last chunk of a pass may be shorter than `chunk`.
      std::size_t n = std::min(chunk, stream.size() - pos);
      ASSERT_EQ(framer.feed(ByteView(stream.data() + pos, n), packets), TcpFramer::Result::Ok);
    }
    ASSERT_EQ(packets.size(), 3u) << "chunk " << chunk;
    EXPECT_EQ(packets[0], Bytes(1, 1));
    EXPECT_EQ(packets[1], Bytes(2, 2));
    EXPECT_EQ(packets[2], Bytes(200, 200));
  }
}

TEST(TcpFramer, BadLengthBreaksTheStreamForGood) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  const std::size_t tooLong = TcpFramer::kMaxPacket + 1;
  // The lengths are written as two big-endian bytes, high then low, as `tooLong` is split here.
  std::vector<Case> cases = {
      {"zero length", {0x00, 0x00, 0x01}},
      {"above the maximum",
       {static_cast<std::uint8_t>(tooLong >> 8), static_cast<std::uint8_t>(tooLong & 0xff), 1, 2,
        3}},
      {"65535", {0xff, 0xff}},
  };
  for (const auto& c : cases) {
    // In one read, and a byte per read (the length then comes together across reads).
    for (const bool bytewise : {false, true}) {
      TcpFramer framer;
      std::vector<Bytes> packets;
      // A good packet goes first, so the error is shown to break a stream that was working.
      Bytes good = TcpFramer::frame(Bytes{7});
      EXPECT_EQ(framer.feed(good, packets), TcpFramer::Result::Ok) << c.name;
      auto result = TcpFramer::Result::Ok;
      if (bytewise) {
        for (std::size_t i = 0; i < c.stream.size() && result == TcpFramer::Result::Ok; ++i) {
          result = framer.feed(ByteView(c.stream).subspan(i, 1), packets);
        }
      } else {
        result = framer.feed(c.stream, packets);
      }
      EXPECT_EQ(result, TcpFramer::Result::BadLength) << c.name << " bytewise " << bytewise;
      // After BadLength even a well-formed frame is refused, and `packets` keeps only the first
      // good packet.
      EXPECT_EQ(framer.feed(good, packets), TcpFramer::Result::BadLength) << c.name;
      EXPECT_EQ(packets.size(), 1u) << c.name;
    }
  }
}

TEST(TcpFramer, MaximumPacketPassesAndFrameRefusesOutOfRange) {
  TcpFramer framer;
  std::vector<Bytes> packets;
  Bytes big(TcpFramer::kMaxPacket, 0xab);
  EXPECT_EQ(framer.feed(TcpFramer::frame(big), packets), TcpFramer::Result::Ok);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), TcpFramer::kMaxPacket);
  // Both an empty packet and one a byte over `kMaxPacket` throw `std::length_error`.
  EXPECT_THROW(TcpFramer::frame(Bytes{}), std::length_error);
  EXPECT_THROW(TcpFramer::frame(Bytes(TcpFramer::kMaxPacket + 1)), std::length_error);
}

}  // namespace
}  // namespace ovpn
