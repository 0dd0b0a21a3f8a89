// The credential vault's failures, each with its fixed Korean message.
#pragma once

#include <iosfwd>
#include <string_view>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// Equal by kind.
class VaultFailure : public UserFacingError {
 public:
  enum class Kind {
    unavailable,      // the keyring is unreachable, locked or refused the call
    invalidData,      // a stored item does not read as what it must hold
    consentRequired,  // a login was to be saved without the user asking for it
  };

  explicit VaultFailure(Kind kind);

  Kind kind() const noexcept { return kind_; }
  static std::string_view messageFor(Kind kind) noexcept;
  static const char* name(Kind kind) noexcept;

  friend bool operator==(const VaultFailure& a, const VaultFailure& b) noexcept {
    return a.kind_ == b.kind_;
  }
  friend std::ostream& operator<<(std::ostream& os, const VaultFailure& failure);
  friend void PrintTo(const VaultFailure& failure, std::ostream* os) { *os << failure; }

 private:
  Kind kind_;
};

}  // namespace tesk
