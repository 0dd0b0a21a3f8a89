// The window driven like a member would over the real member service: HTTPS to the fake
// membership server on loopback (its own certificate authority), the application's credential
// vault in a private keyring, and the simulated tunnel service.
#include <gtest/gtest.h>

#include <algorithm>

#include "App/DriveFixture.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskMac/app/MacMemberClient.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/secrets/LibsecretStore.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/MemberServiceFixtures.hpp"
#include "Testing/TestKeyring.hpp"

namespace tesk::testing {
namespace {

namespace alloc = allocation;

class DriveMemberServerTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    member::scriptSignedInMember(server);
    // The allocation offers the login's proposed server; its admission carries real material.
    server.respond("server-allocate", [](const RecordedRequest& request) {
      return FakeReply::json(
          200, alloc::withRequestID(alloc::offer({"seoul-02"}), alloc::requestIDOf(request.body)));
    });
    server.script("tcp-connect",
                  FakeReply::json(200, alloc::admissionReply("seoul-02", alloc::ticket(7))));
  }

  // The member service the application composes, over HTTPS trusting the server's authority.
  void useMemberServer() {
    platform::CurlHttpClient::Options options;
    options.trustAnchorPEM = server.caPEM();
    auto http = std::make_shared<platform::CurlHttpClient>(options);
    auto vault = MacMemberClient::vault(std::make_shared<platform::LibsecretStore>());
    auto transport = std::make_shared<MemberHTTPTransport>(server.baseURL(), http);
    auto notices = std::make_shared<OfficialNoticeService>(server.baseURL(), http, clock);
    memberService = OVMemberService::make(
        {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
        AppleOVCapabilities::registrationNodeIDs(), notices, clock);
  }

  int requestsTo(const std::string& path) const {
    const auto requests = server.requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const auto& r) { return r.path == path; }));
  }

  FakeMembershipServer server;
};

TEST_F(DriveMemberServerTest, LogInConnectDisconnectLogOut) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  useMemberServer();
  ASSERT_NO_FATAL_FAILURE(logInConnectDisconnectLogOut("member", "drive-Pa55word!"));
  EXPECT_EQ(requestsTo("device-login"), 1);
  EXPECT_GE(requestsTo("server-allocate"), 1);
  EXPECT_EQ(requestsTo("tcp-connect"), 1);
  EXPECT_EQ(requestsTo("device-logout"), 1);
  EXPECT_FALSE(model->account.value().has_value());
}

}  // namespace
}  // namespace tesk::testing
