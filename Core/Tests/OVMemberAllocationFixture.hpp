// A logged-in member service on a scripted transport and a virtual clock, with every log line
// checked for the password and the tickets, for the tests of its allocation and admission.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AllocationFixtures.hpp"
#include "Testing/FakeMemberTransport.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MemberAllocationHarness.hpp"
#include "Testing/MemberServiceFixtures.hpp"

namespace tesk::testing {

using namespace std::chrono_literals;
namespace fixtures = testing::member;
namespace alloc = testing::allocation;

// Service name the vault keeps its secrets under; tests read "device-id" from the store with it.
inline constexpr const char* kService = "test.member.allocation";
inline constexpr const char* kPassword = "alloc-Pa55word";
using Target = std::optional<OVAllocatedTarget>;
using Lease = std::shared_ptr<OVTicketLease>;

// Wraps a transport failure of the given kind as an exception so a test can enqueue it; when it is
// reported raw it reads as "HttpError.<kind>".
std::exception_ptr httpFailure(platform::HttpError::Kind kind);

// Renders a target as "<mode>:<serverID>", such as "selected:seoul-02", and an empty one as
// "none".
std::string show(const Target& target);

class OVMemberAllocationTest : public ::testing::Test, protected testing::MemberAllocationHarness {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Every later "tcp-connect" gets a valid reply for `serverID` with a ticket of its own.
  void scriptAdmission(const std::string& serverID, int seed);

  // Lets the harness drive this fixture's service, so it shares this fixture's transport, vault
  // and clock.
  OVMemberService& memberService() override { return *service; }
  void login() { loginAs(kPassword); }

  TaskHandle<Lease> startAdmission(std::string serverID);

  // Answers "ok" or the failure's description; when `lease` is given it receives the admission's
  // lease.
  std::string admit(const OVAllocatedTarget& target, Lease* lease = nullptr);

  // Every recorded allocation request since the last clearRecords, first sent first.
  std::vector<FakeMemberTransport::Request> allocations() const {
    return fake->requestsTo("server-allocate");
  }

  // The sink appends under this lock, so any reader of `lines` must take it too.
  std::mutex linesMutex;
  std::vector<std::string> lines;
  std::vector<std::string> tickets;
  LogCaptureSink sink{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line.message);
  }};
  // Members are built in declaration order: the transport needs `fake` and the clock, the vault
  // needs `store`, and the service needs both, so moving `service` above them would hand it
  // unconstructed members.
  std::shared_ptr<FakeMemberTransport> fake = std::make_shared<FakeMemberTransport>();
  std::shared_ptr<alloc::AllocationTransport> transport =
      std::make_shared<alloc::AllocationTransport>(fake, clock);
  std::shared_ptr<testing::InMemorySecretStore> store =
      std::make_shared<testing::InMemorySecretStore>();
  std::shared_ptr<CredentialVault> vault =
      std::make_shared<CredentialVault>(store, std::string(kService), AppleClientPlatform::macOS);
  // Built on the virtual clock, so time-outs, pauses and throttles follow clock.advance rather
  // than wall time.
  std::shared_ptr<OVMemberService> service =
      OVMemberService::make({}, transport, vault, AppleClientPlatform::macOS,
                            OVTrustPolicy::centralHTTPS, AppleOVCapabilities::registrationNodeIDs(),
                            std::make_shared<fixtures::CannedNotices>(), clock);
};

}  // namespace tesk::testing
