// The credential vault's failures, each with its fixed Korean message.
#pragma once

#include <string_view>

#include "TeskSupport/UserFacingFailure.hpp"

namespace tesk {

enum class VaultFailureKind {
  unavailable,      // the keyring is unreachable, locked or refused the call
  invalidData,      // a stored item does not read as what it must hold
  consentRequired,  // a login was to be saved without the user asking for it
};

// Equal by kind.
class VaultFailure : public UserFacingFailure<VaultFailure, VaultFailureKind> {
 public:
  static constexpr const char* typeName = "VaultFailure";

  explicit VaultFailure(Kind kind);

  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;
};

}  // namespace tesk
