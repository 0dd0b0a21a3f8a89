/*
 * Checks username and secret, then stores them; fields are assigned only after every check passes.
 */
#include "TeskCore/sstp/SSTPPPCredentials.hpp"

#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

SSTPPPCredentials::SSTPPPCredentials(std::string_view username, std::string_view secret) {
  if (username.empty() || username.size() > 1024 || username.find('\0') != std::string_view::npos ||
      !utf::isValidUtf8(username))
    throw SSTPPPPError(SSTPPPPError::malformed);
  // Counted in UTF-16 units: a 4-byte UTF-8 character counts 2 toward the 256 limit.
  if (secret.empty() || !utf::isValidUtf8(secret) || utf::utf16Length(secret) > 256)
    throw SSTPPPPError(SSTPPPPError::malformed);
  username_ = std::string(username);
  secret_ = platform::SecretBytes(secret);
}

}  // namespace tesk
