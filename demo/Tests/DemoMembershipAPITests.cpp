// The real member service over HTTPS against the demo membership API: what a demo run does, from
// login to an admission whose material the tunnel side accepts, and the refusals a member meets.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/MembershipPresentation.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskDemo/DemoCertificates.hpp"
#include "TeskDemo/DemoFixture.hpp"
#include "TeskDemo/DemoMembershipAPI.hpp"
#include "TeskDemo/DemoMembershipService.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Crypto.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"
#include "Testing/InMemorySecretStore.hpp"

namespace tesk::demo {
namespace {

constexpr const char* kPassword = "Pw-demo-7x";

// Tickets of the fixture's form, made here; `failing` makes the source refuse like a fixture
// that is down.
class StubTickets final : public DemoTicketSource {
 public:
  DemoTicket issue() override {
    if (failing) throw std::runtime_error("no fixture");
    std::string ticket = crypto::base64Encode(crypto::randomBytes(32));
    for (char& c : ticket) c = c == '+' ? '-' : c == '/' ? '_' : c;
    ticket.resize(43);  // drops the padding
    last = DemoTicket{ticket, "tesktcp-" + crypto::sha256Hex(ticket).substr(0, 32)};
    return last;
  }
  std::atomic<bool> failing{false};
  DemoTicket last;
};

// A key block of the tls-crypt-v2 client key's shape; only its form is checked client-side.
std::string madeUpClientKey() {
  const std::string body = crypto::base64Encode(crypto::randomBytes(240));
  std::string pem = "-----BEGIN OpenVPN tls-crypt-v2 client key-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END OpenVPN tls-crypt-v2 client key-----\n";
}

// Awaits `operation`, keeping its result in `out` (for results that have no default value).
template <class T>
Async<void> into(std::optional<T>& out, Async<T> operation) {
  out.emplace(co_await std::move(operation));
}

template <class T>
Async<void> discard(Async<T> operation) {
  co_await std::move(operation);
}

template <class T>
std::string outcome(asio::io_context& io, Async<T> operation) {
  try {
    testing::runAsync(io, discard(std::move(operation)), std::chrono::seconds(30));
    return "ok";
  } catch (...) {
    return testing::describeError(std::current_exception());
  }
}

class DemoMembershipAPITest : public ::testing::Test {
 protected:
  // One device of the member: its own vault (so its own device id) and member service.
  struct Device {
    std::shared_ptr<testing::InMemorySecretStore> store =
        std::make_shared<testing::InMemorySecretStore>();
    std::shared_ptr<OVMemberService> service;
  };

  std::unique_ptr<Device> device() {
    auto made = std::make_unique<Device>();
    auto vault = std::make_shared<CredentialVault>(made->store, std::string("demo.test"),
                                                   AppleClientPlatform::macOS);
    made->service = OVMemberService::make(
        {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
        AppleOVCapabilities::registrationNodeIDs(),
        std::make_shared<OfficialNoticeService>(api.baseURL(), client), SystemClock::shared());
    return made;
  }

  template <class T>
  T run(Async<T> operation) {
    std::optional<T> result;
    testing::runAsync(io, into(result, std::move(operation)), std::chrono::seconds(30));
    return std::move(*result);
  }
  void run(Async<void> operation) {
    testing::runAsync(io, std::move(operation), std::chrono::seconds(30));
  }

  DemoOVServer server{"198.18.0.1", 1194, "fixture.test", DemoCertificates::make("127.0.0.2").caPEM,
                      madeUpClientKey()};
  std::shared_ptr<StubTickets> tickets = std::make_shared<StubTickets>();
  std::shared_ptr<DemoMembershipService> demo = std::make_shared<DemoMembershipService>(
      DemoMembershipService::Account{"demo", kPassword}, server, tickets);
  DemoCertificates certificates = DemoCertificates::make("127.0.0.1");
  DemoMembershipAPI api{demo, certificates, {}};

  asio::io_context io;
  std::shared_ptr<platform::CurlHttpClient> client = std::make_shared<platform::CurlHttpClient>(
      platform::CurlHttpClient::Options{certificates.caPEM});
  std::shared_ptr<MemberHTTPTransport> transport =
      std::make_shared<MemberHTTPTransport>(api.baseURL(), client);
};

TEST_F(DemoMembershipAPITest, AMemberIsSignedInAllocatedAndAdmittedWithMaterialTheTunnelAccepts) {
  auto phone = device();
  OVMemberService& member = *phone->service;

  const AccountSession session = run(member.login(" demo ", kPassword, true));
  ASSERT_TRUE(session.member);
  std::vector<std::string> ids;
  for (const auto& entry : session.member->servers) ids.push_back(entry.id);
  EXPECT_EQ(ids, AppleOVCapabilities::registrationNodeIDs());
  EXPECT_EQ(session.member->selectedServerId, std::optional<std::string>("seoul-01"));
  ASSERT_EQ(member.sessionNodes().size(), 5u);
  for (const auto& node : member.sessionNodes()) {
    EXPECT_EQ(node.host(), "198.18.0.1");
    EXPECT_EQ(node.port(), 1194);
    EXPECT_EQ(node.tlsServerName(), "fixture.test");
  }
  ASSERT_TRUE(session.profile);
  EXPECT_EQ(session.profile->deviceLimit, 3);
  const auto membership = MembershipPresentation::make(session.profile, wallClockNow());
  EXPECT_EQ(membership.status, MembershipPresentation::Status::active);
  EXPECT_EQ(membership.days, std::optional<std::int64_t>(30));

  // Notices come in two pages.
  const NoticePage first = run(member.notices(0));
  EXPECT_EQ(first.items.size(), 20u);
  EXPECT_TRUE(first.hasMore);
  const NoticePage second = run(member.notices(20));
  EXPECT_EQ(second.items.size(), 3u);
  EXPECT_FALSE(second.hasMore);
  std::set<std::string> noticeIDs;
  for (const auto& page : {first, second}) {
    for (const auto& notice : page.items) noticeIDs.insert(notice.id);
  }
  EXPECT_EQ(noticeIDs.size(), 23u);

  // Central allocation picks an untried server; its admission carries the fixture's material.
  const double deadline = SystemClock::shared().now() + 30;
  const auto target = run(member.allocate({}, deadline, false));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->serverID, "seoul-01");
  EXPECT_EQ(target->binding.mode(), "selected");
  const auto retry = run(member.allocate({"seoul-01", "seoul-02"}, deadline, false));
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->serverID, "seoul-03");

  const auto lease = run(member.admission(*retry));
  const double now = SystemClock::shared().now();
  const OVMaterial material = lease->consume(now);
  EXPECT_EQ(material.serverID, "seoul-03");
  EXPECT_EQ(material.ticket, tickets->last.ticket);
  EXPECT_TRUE(DemoFixture::wellFormed(DemoTicket{material.ticket, material.sessionName}));
  EXPECT_NE(material.profile.find("remote 198.18.0.1 1194\n"), std::string::npos);
  EXPECT_NE(material.profile.find("verify-x509-name fixture.test name\n"), std::string::npos);
  EXPECT_NE(material.profile.find(server.caPEM), std::string::npos);
  EXPECT_NE(material.profile.find(server.tlsCryptV2ClientKeyPEM), std::string::npos);
  EXPECT_GT(material.deadline, now + 50);
  // The tunnel side checks it all again from the start options.
  const OVMaterial received = OVStartOptions::decode(OVStartOptions::encode(material, now), now);
  EXPECT_EQ(received.profile, material.profile);
  EXPECT_EQ(received.ticket, material.ticket);

  // A server the member picked is admitted without an allocation.
  const auto picked = run(member.admission(std::string("seoul-05")));
  EXPECT_EQ(picked->consume(SystemClock::shared().now()).serverID, "seoul-05");

  EXPECT_TRUE(run(member.checkSession(true)));
  EXPECT_EQ(demo->registeredDevices(), 1u);
  run(member.clearSavedLogin());
  EXPECT_EQ(demo->registeredDevices(), 0u);
}

TEST_F(DemoMembershipAPITest, RefusalsReachTheMemberAsTheirOwnFailures) {
  auto laptop = device();
  EXPECT_EQ(outcome(io, laptop->service->login("demo", "wrong-password", false)),
            "MemberFailure.invalidCredentials");
  EXPECT_EQ(outcome(io, laptop->service->login("someone", kPassword, false)),
            "MemberFailure.invalidCredentials");

  // Three other devices fill the device limit; the fourth sees them and revokes one.
  std::vector<std::unique_ptr<Device>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(device());
    run(others.back()->service->login("demo", kPassword, false));
  }
  std::vector<RegisteredDevice> listed;
  try {
    run(laptop->service->login("demo", kPassword, false));
    ADD_FAILURE() << "a fourth device was let in";
  } catch (const MemberFailure& failure) {
    ASSERT_EQ(failure.kind(), MemberFailure::Kind::deviceLimit);
    listed = failure.devices();
  }
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& entry : listed) {
    EXPECT_TRUE(entry.canRevoke());
    EXPECT_EQ(entry.platformLabel(), "Mac");
  }
  run(laptop->service->revokeDevice(listed.front(), MemberCredentials{"demo", kPassword}));
  EXPECT_EQ(outcome(io, laptop->service->revokeDevice(listed.front(),
                                                      MemberCredentials{"demo", kPassword})),
            "MemberFailure.deviceListChanged");
  EXPECT_EQ(outcome(io, laptop->service->login("demo", kPassword, false)), "ok");
  // The revoked device learns it at its next session check; the others are still valid.
  EXPECT_FALSE(run(others.front()->service->checkSession(true)));
  EXPECT_TRUE(run(others.back()->service->checkSession(true)));

  // Without a ticket from the server the admission is a refusal the member may retry.
  tickets->failing = true;
  EXPECT_EQ(outcome(io, laptop->service->admission(std::string("seoul-01"))),
            "OVAdmissionHTTPError(503, retry)");
}

}  // namespace
}  // namespace tesk::demo
