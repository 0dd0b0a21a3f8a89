// Wipes a text that held a password, a secret or a request body when the scope ends.
#pragma once

#include <string>

#include "TeskPlatform/secrets/SecretBytes.hpp"

namespace tesk {

// Wipes `text` on every way out of the scope, thrown or returned; `text` must outlive it.
class SSTPScopedWipe {
 public:
  explicit SSTPScopedWipe(std::string& text) : text_(text) {}
  ~SSTPScopedWipe() { platform::wipeString(text_); }
  SSTPScopedWipe(const SSTPScopedWipe&) = delete;
  SSTPScopedWipe& operator=(const SSTPScopedWipe&) = delete;

 private:
  std::string& text_;
};

}  // namespace tesk
