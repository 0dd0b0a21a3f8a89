/*
 * Keeps a secret in the block reserved at construction: appends past it throw, and the bytes are
 * cleansed before the block is replaced or dropped.
 */
#include "TeskCore/sstp/SSTPSecretBuffer.hpp"

#include <openssl/crypto.h>

#include <stdexcept>

namespace tesk {

SSTPSecretBuffer& SSTPSecretBuffer::operator=(SSTPSecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void SSTPSecretBuffer::append(sstp::ByteView bytes) {
  // Capacity minus size cannot underflow, so the check holds for any input size; e.g. capacity 16
  // and size 10 leave room for 6 bytes.
  if (bytes.size() > bytes_.capacity() - bytes_.size())
    throw std::length_error("SSTPSecretBuffer would grow");
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void SSTPSecretBuffer::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

}  // namespace tesk
