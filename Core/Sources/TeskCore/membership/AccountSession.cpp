/*
 * Builds a session, choosing the preview flag when none is given, and prints a short form of it.
 */
#include "TeskCore/membership/AccountSession.hpp"

#include <ostream>
#include <utility>

namespace tesk {

// isPreview is set from this->member, which has already been initialised because it is declared
// earlier; the parameter itself has been moved from. With no login reply and no flag, the session
// is a preview.
AccountSession::AccountSession(std::string username, std::optional<MemberLogin> member,
                               std::optional<MemberProfile> profile, std::optional<bool> isPreview,
                               std::vector<MemberServer> previewServers)
    : username(std::move(username)),
      member(std::move(member)),
      profile(std::move(profile)),
      isPreview(isPreview.value_or(!this->member.has_value())),
      previewServers(std::move(previewServers)) {}

// Only the name and the preview marker are printed, for example "AccountSession(u, preview)".
std::ostream& operator<<(std::ostream& os, const AccountSession& session) {
  return os << "AccountSession(" << session.username << (session.isPreview ? ", preview" : "")
            << ")";
}

}  // namespace tesk
