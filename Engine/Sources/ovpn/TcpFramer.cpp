#include "ovpn/TcpFramer.hpp"

#include <cstring>
#include <stdexcept>

namespace ovpn {

TcpFramer::Result TcpFramer::feed(ByteView data, std::vector<Bytes>& packets) {
  if (broken_) return Result::BadLength;
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::size_t pos = 0;
  Result result = Result::Ok;
  while (pending_.size() - pos >= 2) {
    std::size_t len = static_cast<std::size_t>(pending_[pos] << 8 | pending_[pos + 1]);
    if (len == 0 || len > kMaxPacket) {
      broken_ = true;
      result = Result::BadLength;
      break;
    }
    if (pending_.size() - pos - 2 < len) break;
    packets.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(pos + 2),
                         pending_.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len));
    pos += 2 + len;
  }
  if (broken_) {
    pending_.clear();
  } else {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return result;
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
