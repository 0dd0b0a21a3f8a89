// The role of a service whose session the application checks periodically.
#pragma once

#include "TeskSupport/Executor.hpp"

namespace tesk {

class MemberSessionChecking {
 public:
  virtual ~MemberSessionChecking() = default;

  // Whether the server still accepts this device's session. `userActive` is the caller's
  // judgement, sent to the server as "userActive".
  virtual Async<bool> checkSession(bool userActive) = 0;
  // Forgets a session the server has revoked (sends nothing).
  virtual Async<void> discardRevokedSession() = 0;
};

}  // namespace tesk
