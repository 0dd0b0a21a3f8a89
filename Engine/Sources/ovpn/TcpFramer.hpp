// Splits a TCP byte stream into packets behind their 2-byte big-endian length.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>

#include "ovpn/Bytes.hpp"

namespace ovpn {

// I/O-free: the transport feeds whatever it read; complete packets come out.
// A length of 0 or above kMaxPacket breaks the stream for good (the caller
// counts TCP_SIZE_ERROR and ends the session): nothing after it can be trusted.
class TcpFramer {
 public:
  static constexpr std::size_t kMaxPacket = 4096;

  enum class Result { Ok, BadLength };

  // Hands each complete packet to `onPacket(ByteView)` as it is found: in place where it lies
  // wholly within `data`, and put together in the framer's own buffer (at most one packet long)
  // only where it began in an earlier read. A view is valid during its call. `onPacket` returns
  // false to stop: the rest of `data` is left unread and the framer must not be fed again.
  template <class OnPacket>
  Result feed(ByteView data, OnPacket&& onPacket);
  // Appends data; complete packets are appended to `packets`.
  Result feed(ByteView data, std::vector<Bytes>& packets);

  // The wire form of one packet (length prefix + packet). The packet must be
  // 1..kMaxPacket bytes.
  static Bytes frame(ByteView packet);

 private:
  // Where a length prefix is out of range: the stream is broken for good.
  Result broke();

  Bytes pending_;  // the start of a packet the last read ended inside
  bool broken_ = false;
};

template <class OnPacket>
TcpFramer::Result TcpFramer::feed(ByteView data, OnPacket&& onPacket) {
  if (broken_) return Result::BadLength;
  std::size_t pos = 0;
  if (!pending_.empty()) {
    while (pending_.size() < 2 && pos < data.size()) pending_.push_back(data[pos++]);
    if (pending_.size() < 2) return Result::Ok;
    const std::size_t len = static_cast<std::size_t>(pending_[0] << 8 | pending_[1]);
    if (len == 0 || len > kMaxPacket) return broke();
    const std::size_t take = std::min(2 + len - pending_.size(), data.size() - pos);
    pending_.insert(pending_.end(), data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
    if (pending_.size() < 2 + len) return Result::Ok;
    if (!onPacket(ByteView(pending_).subspan(2))) return Result::Ok;
    pending_.clear();
  }
  while (data.size() - pos >= 2) {
    const std::size_t len = static_cast<std::size_t>(data[pos] << 8 | data[pos + 1]);
    if (len == 0 || len > kMaxPacket) return broke();
    if (data.size() - pos - 2 < len) break;
    if (!onPacket(data.subspan(pos + 2, len))) return Result::Ok;
    pos += 2 + len;
  }
  pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  return Result::Ok;
}

}  // namespace ovpn
