// What a successful MS-CHAPv2 exchange hands to the SSTP crypto binding: the higher-layer key.
#pragma once

#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

struct SSTPAuthenticatedKeys {
  // 32 bytes: the client's master send key, then its master receive key. Wiped when dropped.
  platform::SecretBytes hlak;

  TESK_PRINTS_REDACTED(SSTPAuthenticatedKeys, "SSTPAuthenticatedKeys(redacted)")
};

}  // namespace tesk
