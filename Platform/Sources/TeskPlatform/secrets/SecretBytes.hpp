#pragma once
// The bytes of one secret (a password, a stored login): wiped from memory when dropped.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::platform {

// Owns a copy of secret bytes and overwrites them with zeros when destroyed, assigned over or
// moved from, so a secret does not linger in freed heap memory. Copies are independent and wiped
// on their own. Never printed: there is no stream operator.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view text);
  SecretBytes(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), bytes_.size()}; }
  // The same bytes as text (no UTF-8 check); valid while this object lives unchanged.
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  void wipe() noexcept;

  std::vector<std::uint8_t> bytes_;
};

// Overwrites the characters of `text` with zeros (its capacity included) and empties it.
void wipeString(std::string& text) noexcept;

}  // namespace tesk::platform
