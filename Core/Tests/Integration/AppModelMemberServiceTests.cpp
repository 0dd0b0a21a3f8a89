// The application model over the real member service, HTTPS to the fake membership server and
// the real keyring: automatic login, a revoked session, and logout.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MembershipHTTPSFixture.hpp"
#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/secrets/LibsecretStore.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/MemberServiceFixtures.hpp"
#include "Testing/TestKeyring.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::FakeMembershipServer;
using testing::FakeReply;
using testing::KeyringSession;
namespace fixtures = testing::member;

constexpr const char* kService = "test.keyring.model";
constexpr const char* kModelPassword = "model-Pa55word!";
constexpr const char* forcedLogout =
    "기기 관리 또는 이용 권한 변경으로 로그아웃되었습니다. 다시 로그인해주세요.";

class AppModelMemberServiceTest : public MembershipHTTPSTest {
 protected:
  void SetUp() override {
    treatAsSecret(kModelPassword);
    fixtures::scriptSignedInMember(server);
  }

  // A member service and a model over it, as one launch of the application builds them; every
  // launch reads the same keyring.
  std::shared_ptr<AppModel> launch() {
    auto vault =
        std::make_shared<CredentialVault>(std::make_shared<platform::LibsecretStore>(),
                                          std::string(kService), AppleClientPlatform::macOS);
    auto service = OVMemberService::make(
        {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
        AppleOVCapabilities::registrationNodeIDs(),
        std::make_shared<OfficialNoticeService>(server.baseURL(), client), SystemClock::shared());
    AppModelArguments arguments;
    arguments.service = service;
    // Checks follow each other quickly so the test need not wait ten seconds.
    arguments.sessionPause = []() -> Async<void> { co_await SystemClock::shared().sleep(0.05); };
    return AppModel::make(arguments, AppModelEnvironment{io.get_executor(), SystemClock::shared()});
  }

  void runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(5ms);
      if (io.stopped()) io.restart();
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  int requestsTo(const std::string& path) const {
    int n = 0;
    for (const auto& request : server.requests()) n += request.path == path ? 1 : 0;
    return n;
  }
};

TEST_F(AppModelMemberServiceTest, AutomaticLoginRevokedSessionAndLogout) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  platform::LibsecretStore keyring;

  // First launch: the member signs in and consents to automatic login.
  {
    auto first = launch();
    first->login("member", kModelPassword, true, true);
    runUntil([&] { return first->account.value().has_value(); });
    EXPECT_EQ(first->selectedServerID.value(), "seoul-02");
    EXPECT_TRUE(keyring.read(kService, "automatic-login-consent"));
    first.reset();  // the application quits without logging out
  }
  server.clearRecords();

  // Next launch: automatic login from the stored consent, without typing anything.
  auto model = launch();
  auto automatic =
      spawn(io.get_executor(), [model]() -> Async<void> { co_await model->tryAutomaticLogin(); });
  runUntil([&] { return model->account.value().has_value(); });
  EXPECT_EQ(requestsTo("device-login"), 1);
  EXPECT_TRUE(model->automaticLoginAttempted());

  // The service withdraws the device: the next check ends access and forgets the saved login.
  runUntil([&] { return requestsTo("device-session") >= 1; });
  server.script("device-session", FakeReply::json(200, R"({"valid":false})"));
  runUntil([&] { return !model->account.value().has_value(); });
  EXPECT_EQ(model->loginError.value(), forcedLogout);
  EXPECT_FALSE(keyring.read(kService, "saved-login"));

  // A manual login and a logout that unregisters the device.
  server.script("device-session", FakeReply::json(200, R"({"valid":true})"));
  model->login("member", kModelPassword, false, false);
  runUntil([&] { return model->account.value().has_value(); });
  const int logoutsBefore = requestsTo("device-logout");
  model->logout();
  runUntil([&] { return !model->account.value().has_value() && !model->isLoggingOut.value(); });
  EXPECT_EQ(requestsTo("device-logout"), logoutsBefore + 1);
  EXPECT_FALSE(model->logoutError.value());
  EXPECT_FALSE(keyring.read(kService, "saved-login"));
}

}  // namespace
}  // namespace tesk
