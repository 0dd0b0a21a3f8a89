// The signed-in state the application model holds: user, login reply, profile, preview flag.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/membership/MemberProfile.hpp"
#include "TeskCore/membership/MemberServer.hpp"

namespace tesk {

// Never persisted. Equality over all five fields.
struct AccountSession {
  // `isPreview` defaults to "no member": a session without a login reply is a preview account.
  AccountSession(std::string username, std::optional<MemberLogin> member,
                 std::optional<MemberProfile> profile, std::optional<bool> isPreview = std::nullopt,
                 std::vector<MemberServer> previewServers = {});

  std::string username;
  std::optional<MemberLogin> member;     // absent for a preview account
  std::optional<MemberProfile> profile;  // when one was fetched
  bool isPreview;
  std::vector<MemberServer> previewServers;  // empty unless preview

  friend bool operator==(const AccountSession&, const AccountSession&) = default;
  friend std::ostream& operator<<(std::ostream& os, const AccountSession& session);
};

}  // namespace tesk
