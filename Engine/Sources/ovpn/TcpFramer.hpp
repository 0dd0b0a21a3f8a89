// Splits a TCP byte stream into packets behind their 2-byte big-endian length.
#pragma once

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

  // Appends data; complete packets are appended to `packets`.
  Result feed(ByteView data, std::vector<Bytes>& packets);

  // The wire form of one packet (length prefix + packet). The packet must be
  // 1..kMaxPacket bytes.
  static Bytes frame(ByteView packet);

 private:
  Bytes pending_;
  bool broken_ = false;
};

}  // namespace ovpn
