// Splits the byte stream of one SSTP connection into whole packets.
#pragma once

#include <iosfwd>
#include <vector>

#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskCore/sstp/SSTPPacket.hpp"

namespace tesk {

// One decoder per connection, one owner. After any failure it stays failed and refuses every
// later chunk, so one bad packet ends the stream for good. Between calls it holds less than one
// packet (at most 4094 bytes).
class SSTPStreamDecoder {
 public:
  // The packets that `chunk` completes, in order (possibly none). Throws
  // SSTPFramingError(bufferLimit) for a chunk over 65536 bytes, and
  // SSTPFramingError(invalidPacket) for a header whose version is not 0x10 or whose length is
  // below 4, for a packet that does not decode, and for any chunk after a failure. On failure
  // the packets of this call are dropped and the held bytes emptied.
  std::vector<SSTPPacket> append(sstp::ByteView chunk);

  bool failed() const noexcept { return failed_; }
  std::size_t buffered() const noexcept { return buffer_.size(); }

  // "SSTPStreamDecoder(buffer: redacted)".
  friend std::ostream& operator<<(std::ostream& os, const SSTPStreamDecoder& decoder);
  friend void PrintTo(const SSTPStreamDecoder& decoder, std::ostream* os) { *os << decoder; }

 private:
  std::vector<SSTPPacket> split();

  sstp::Bytes buffer_;
  bool failed_ = false;
};

}  // namespace tesk
