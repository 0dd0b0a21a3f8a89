/*
 * Cuts an SSTP byte stream into whole packets. append() checks the chunk size, joins the chunk to
 * the held bytes and lets split() take every complete packet off the front. Any throw clears the
 * buffer and leaves the decoder failed for good.
 */
#include "TeskCore/sstp/SSTPStreamDecoder.hpp"

#include <ostream>

#include "TeskCore/sstp/SSTPFramingError.hpp"

namespace tesk {

std::ostream& operator<<(std::ostream& os, const SSTPStreamDecoder&) {
  return os << "SSTPStreamDecoder(buffer: redacted)";
}

std::vector<SSTPPacket> SSTPStreamDecoder::append(sstp::ByteView chunk) {
  if (failed_) throw SSTPFramingError(SSTPFramingError::invalidPacket);
  try {
    // After split() the leftover is always shorter than its own length, at most 4095, so a buffer
    // over 4094 cannot arise from split().
    if (chunk.size() > 65536 || buffer_.size() > 4094)
      throw SSTPFramingError(SSTPFramingError::bufferLimit);
    sstp::append(buffer_, chunk);
    return split();
  } catch (...) {
    failed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    throw;
  }
}

std::vector<SSTPPacket> SSTPStreamDecoder::split() {
  std::vector<SSTPPacket> packets;
  std::size_t start = 0;
  while (buffer_.size() - start >= 4) {
    const sstp::ByteView rest(buffer_.data() + start, buffer_.size() - start);
    if (rest[0] != 0x10) throw SSTPFramingError(SSTPFramingError::invalidPacket);
    // Only the low 12 bits of the 16-bit field at offset 2 count as the length, so a packet is at
    // most 4095 bytes long.
    const std::size_t length = sstp::readU16(rest, 2) & 0x0FFF;
    if (length < 4) throw SSTPFramingError(SSTPFramingError::invalidPacket);
    if (rest.size() < length) break;
    packets.push_back(SSTPPacket::decode(rest.first(length)));
    start += length;
  }
  // Drops only the packets taken off the front and keeps a trailing partial packet for the next
  // chunk.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
  return packets;
}

}  // namespace tesk
