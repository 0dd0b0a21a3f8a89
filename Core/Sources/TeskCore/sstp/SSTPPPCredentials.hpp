// The PPP identity and secret an SSTP server issues for one connection.
#pragma once

#include <string>
#include <string_view>

#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Only the checking constructor makes one. The secret lives in wiped memory; copies are wiped
// on their own. Prints as "SSTPPPCredentials(redacted)" and nothing else.
class SSTPPPCredentials {
 public:
  // Throws SSTPPPPError(malformed) unless `username` is valid UTF-8, 1-1024 bytes, without a
  // 0x00 byte, and `secret` is valid UTF-8 of 1-256 UTF-16 code units (a character outside the
  // basic plane counts two).
  SSTPPPCredentials(std::string_view username, std::string_view secret);

  const std::string& username() const noexcept { return username_; }
  // Valid while this object lives unchanged.
  std::string_view secret() const noexcept { return secret_.view(); }

  friend bool operator==(const SSTPPPCredentials&, const SSTPPPCredentials&) = default;

  TESK_PRINTS_REDACTED(SSTPPPCredentials, "SSTPPPCredentials(redacted)")

 private:
  std::string username_;
  platform::SecretBytes secret_;
};

}  // namespace tesk
