// The role every member-facing service plays: a login and the notice pages.
#pragma once

#include <cstdint>
#include <string>

#include "TeskCore/membership/AccountSession.hpp"
#include "TeskCore/membership/NoticePage.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// The application model holds its service as an AppService and finds the richer roles
// (MemberLoginProviding, OVAdmissionProviding, OVCentralAllocationProviding,
// MemberSessionChecking) with dynamic_cast, using each only when the object plays it.
class AppService {
 public:
  virtual ~AppService() = default;

  virtual Async<AccountSession> login(std::string username, std::string password) = 0;
  virtual Async<NoticePage> notices(std::int64_t offset) = 0;
};

}  // namespace tesk
