#include "ovpn/TcpFramer.hpp"

#include <cstring>
#include <stdexcept>

namespace ovpn {

TcpFramer::Result TcpFramer::feed(ByteView data, std::vector<Bytes>& packets) {
  return feed(data, [&packets](ByteView packet) {
    packets.emplace_back(packet.begin(), packet.end());
    return true;
  });
}

TcpFramer::Result TcpFramer::broke() {
  broken_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return Result::BadLength;
}

Bytes TcpFramer::frame(ByteView packet) {
  if (packet.empty() || packet.size() > kMaxPacket) {
    throw std::length_error("packet length out of range for TCP framing");
  }
  // Sized up front and copied with memcpy: g++ 12 at -O3 misreads a
  // reserve-then-insert here as an over-read (-Wstringop-overread).
  Bytes out(packet.size() + 2);
  out[0] = static_cast<std::uint8_t>(packet.size() >> 8);
  out[1] = static_cast<std::uint8_t>(packet.size());
  std::memcpy(out.data() + 2, packet.data(), packet.size());
  return out;
}

}  // namespace ovpn
