/*
 * Proves that member credentials, OpenVPN material and ticket leases print only a fixed redacted
 * text on every path a value can take to output: stream insertion, GoogleTest's printers (alone
 * and inside containers), description() and the logging sink. The saved-login JSON is the one form
 * that writes the password, and it round-trips through fromJson.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {
namespace {

const std::string kPassword = "pa55-W0rd-unique";
const std::string kTicket = "TkT0123456789abcdefghijABCDEFGHIJklmnopqrs";  // 43 characters
const std::string kSession = "tesktcp-sessionname-unique";

// Builds material holding every secret constant, so each printed form can be searched for all of
// them.
OVMaterial secretMaterial() {
  return OVMaterial{"seoul-01", "remote-profile-unique", kSession, kTicket, 1e9};
}

template <class T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(RedactionTest, SecretsPrintOnlyTheFixedText) {
  const MemberCredentials credentials{"member", kPassword};
  const OVMaterial material = secretMaterial();
  OVTicketLease lease(secretMaterial());

  EXPECT_EQ(streamed(credentials), "MemberCredentials(<redacted>)");
  EXPECT_EQ(testing::PrintToString(credentials), "MemberCredentials(<redacted>)");
  EXPECT_STREQ(credentials.description(), "MemberCredentials(<redacted>)");
  EXPECT_EQ(streamed(material), "OVMaterial(<redacted>)");
  EXPECT_EQ(testing::PrintToString(material), "OVMaterial(<redacted>)");
  EXPECT_EQ(streamed(lease), "OVTicketLease(<redacted>)");
  EXPECT_EQ(testing::PrintToString(lease), "OVTicketLease(<redacted>)");
  // Containers of secrets print through the same printers.
  EXPECT_EQ(testing::PrintToString(std::vector<MemberCredentials>{credentials}),
            "{ MemberCredentials(<redacted>) }");
  // GoogleTest wraps an optional's value in parentheses and a vector's elements in braces. The
  // inner text still comes from the type's own printer.
  EXPECT_EQ(testing::PrintToString(std::optional<OVMaterial>(material)),
            "(OVMaterial(<redacted>))");
}

TEST(RedactionTest, CredentialsJsonIsTheSavedLoginItem) {
  const MemberCredentials credentials{"member", kPassword};
  const std::string json = JsonWriter::write(credentials.toJson());
  // The stored item holds the password in clear, so redaction covers printing only, not
  // persistence.
  EXPECT_EQ(json, R"({"password":"pa55-W0rd-unique","username":"member"})");
  EXPECT_EQ(MemberCredentials::fromJson(JsonReader().parseObject(json)), credentials);
  // An item without a password is refused with JsonError instead of producing credentials that
  // lack one.
  EXPECT_THROW((void)MemberCredentials::fromJson(JsonReader().parseObject(R"({"username":"u"})")),
               JsonError);
}

TEST(RedactionTest, CapturedLogHoldsNoPasswordOrTicket) {
  std::vector<std::string> lines;
  {
    // The sink lives only inside this block, so it has stopped collecting before the lines are
    // checked.
    LogCaptureSink sink([&](const LogLine& line) { lines.push_back(line.message); });
    const Log log("TeskVPN", "tunnel-lifecycle");
    const MemberCredentials credentials{"member", kPassword};
    const OVMaterial material = secretMaterial();
    OVTicketLease lease(secretMaterial());
    log.info("saved login ", credentials);
    log.notice("starting with ", material, " from ", lease);
    log.error("admission failed for ", material);
  }
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    // Searching for the bare prefix "remote-profile" also catches a partly printed profile, not
    // just the whole value.
    for (const std::string& secret :
         {kPassword, kTicket, kSession, std::string("remote-profile")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  // Log arguments are joined with no separator added, so every space comes from the literals.
  EXPECT_EQ(lines[0], "saved login MemberCredentials(<redacted>)");
  EXPECT_EQ(lines[1], "starting with OVMaterial(<redacted>) from OVTicketLease(<redacted>)");
  EXPECT_EQ(lines[2], "admission failed for OVMaterial(<redacted>)");
}

}  // namespace
}  // namespace tesk
