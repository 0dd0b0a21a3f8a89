// Cryptographically strong random bytes from the kernel.
#pragma once

#include <cstdint>

#include "ovpn/Bytes.hpp"

namespace ovpn {

// Throws std::system_error if the kernel cannot supply them.
Bytes randomBytes(std::size_t n);
std::uint64_t randomU64();

}  // namespace ovpn
