// A service that talks to no server: canned login and notices for developing the screens.
#pragma once

#include "TeskCore/membership/AppService.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk {

// Answers after a short wait on `clock` (cancellable: a cancelled caller gets
// CancellationError). Nothing in the product constructs it.
class PreviewService final : public AppService {
 public:
  explicit PreviewService(Clock& clock = SystemClock::shared()) : clock_(clock) {}

  // After 3 s for the name "slow", else 0.5 s: an empty name or password fails with
  // ServiceFailure(invalidCredentials); "expired", "devices" and "offline" fail with expired,
  // deviceLimit and offline; any other name is a preview account with the canned servers (the
  // name as typed, no user-name rule).
  Async<AccountSession> login(std::string username, std::string password) override;
  // After 0.3 s: one canned notice at offset 0, an empty last page at any other offset.
  Async<NoticePage> notices(std::int64_t offset) override;

 private:
  Clock& clock_;
};

}  // namespace tesk
