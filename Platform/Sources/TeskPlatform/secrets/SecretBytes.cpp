/*
 * Holds secret bytes in an owned vector and zeroes the whole allocated buffer with explicit_bzero
 * before it is released or overwritten. The compiler cannot drop that call as a dead store. Copies
 * get a buffer of their own. A move hands the buffer over and leaves the source empty. Both
 * assignments wipe the old content first and do nothing on self-assignment. wipeString applies the
 * same wiping to a std::string.
 */
#include "TeskPlatform/secrets/SecretBytes.hpp"

#include <string.h>  // explicit_bzero

namespace tesk::platform {

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(std::string_view text)
    : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
             reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}

SecretBytes::SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}

// The moved buffer now belongs to this object. Clearing the source makes it empty for certain, so
// its destructor has nothing left to wipe.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() noexcept {
  // Zeroes up to capacity, not size, because the spare room past size() may still hold bytes from
  // earlier, longer content.
  if (bytes_.capacity() > 0) explicit_bzero(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

void wipeString(std::string& text) noexcept {
  // The whole buffer, so characters left behind by an earlier longer content go too.
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace tesk::platform
