// A byte buffer for a secret while it is built and hashed: its capacity is set when it is made
// and it never moves its bytes, and it wipes them when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "TeskCore/sstp/SSTPBytes.hpp"

namespace tesk {

// A growing vector frees its old block without wiping it, leaving a copy of the secret in freed
// memory. This buffer reserves its whole size up front and refuses (std::length_error, nothing
// written) to grow beyond it, so the secret lives in one block only, which it wipes.
class SSTPSecretBuffer {
 public:
  explicit SSTPSecretBuffer(std::size_t capacity) { bytes_.reserve(capacity); }
  ~SSTPSecretBuffer() { wipe(); }
  SSTPSecretBuffer(SSTPSecretBuffer&& other) noexcept = default;
  SSTPSecretBuffer& operator=(SSTPSecretBuffer&& other) noexcept;
  SSTPSecretBuffer(const SSTPSecretBuffer&) = delete;
  SSTPSecretBuffer& operator=(const SSTPSecretBuffer&) = delete;

  // The parts one after another, the capacity set to their total before any is written.
  template <class... Parts>
  static SSTPSecretBuffer joined(const Parts&... parts) {
    SSTPSecretBuffer out((std::size(parts) + ... + 0));
    (out.append(sstp::ByteView(std::data(parts), std::size(parts))), ...);
    return out;
  }

  void append(sstp::ByteView bytes);
  void push_back(std::uint8_t byte) { append(sstp::ByteView(&byte, 1)); }

  sstp::ByteView bytes() const { return {bytes_.data(), bytes_.size()}; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  std::size_t capacity() const { return bytes_.capacity(); }

 private:
  void wipe() noexcept;

  std::vector<std::uint8_t> bytes_;
};

}  // namespace tesk
