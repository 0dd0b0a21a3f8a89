#include "ovpn/TcpFramer.hpp"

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
  Bytes out;
  out.reserve(packet.size() + 2);
  ByteWriter w(out);
  w.u16(static_cast<std::uint16_t>(packet.size()));
  w.bytes(packet);
  return out;
}

}  // namespace ovpn
