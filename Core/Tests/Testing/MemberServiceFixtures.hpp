#pragma once
// Replies and helpers shared by the member-service tests (fake transport and fake server alike).

#include <exception>
#include <optional>
#include <string>

#include "TeskCore/membership/AppService.hpp"

namespace tesk::testing {
class FakeMembershipServer;
}  // namespace tesk::testing

namespace tesk::testing::member {

// A valid "device-login" reply for `registrationId`, naming `selected` (when given) among its
// own servers.
std::string loginReply(std::int64_t registrationId,
                       std::optional<std::string> selected = std::string("seoul-02"));
// A valid directory: "seoul-01" (online absent), "seoul-02" (online), "seoul-03" (offline), each
// with an OpenVPN endpoint on port 443; with `allOffline` every entry is offline.
std::string directory(bool allOffline = false);
// A valid "account-profile" reply for "member".
std::string profile();

// Scripts `server` for a member who logs in and stays logged in: the login (registration 41),
// directory and profile above, logout, a valid session and an empty notice page.
void scriptSignedInMember(FakeMembershipServer& server);

// "ok"-free names for outcomes: "MemberFailure.<kind>", "OVFailure.<kind>",
// "VaultFailure.<kind>", "ServiceFailure.<kind>", "Cancellation", "other: <what>".
std::string describe(std::exception_ptr error);

// An AppService whose notice pages are empty and immediate; it refuses logins.
class CannedNotices final : public AppService {
 public:
  Async<AccountSession> login(std::string username, std::string password) override;
  Async<NoticePage> notices(std::int64_t offset) override;
  int pagesServed() const { return pagesServed_; }

 private:
  int pagesServed_ = 0;
};

}  // namespace tesk::testing::member
