// The member service as the application builds it, talking HTTPS to a fake membership API.
#pragma once

#include <memory>
#include <string>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskSupport/Clock.hpp"
#include "Testing/FakeMembershipServer.hpp"
#include "Testing/InMemorySecretStore.hpp"

namespace tesk::testing {

// A client that trusts only `server`'s authority, the HTTPS transport and notices over it, and a
// vault for `vaultService` kept in memory; the service registers on the macOS platform with
// central HTTPS trust and runs on `clock`. `server` and `clock` outlive it.
struct MemberServiceOverHTTPS {
  MemberServiceOverHTTPS(FakeMembershipServer& server, const std::string& vaultService,
                         Clock& clock)
      : client(std::make_shared<platform::CurlHttpClient>(
            platform::CurlHttpClient::Options{server.caPEM()})),
        transport(std::make_shared<MemberHTTPTransport>(server.baseURL(), client)),
        store(std::make_shared<InMemorySecretStore>()),
        vault(std::make_shared<CredentialVault>(store, vaultService, AppleClientPlatform::macOS)),
        service(OVMemberService::make(
            {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
            AppleOVCapabilities::registrationNodeIDs(),
            std::make_shared<OfficialNoticeService>(server.baseURL(), client), clock)) {}

  std::shared_ptr<platform::CurlHttpClient> client;
  std::shared_ptr<MemberHTTPTransport> transport;
  std::shared_ptr<InMemorySecretStore> store;
  std::shared_ptr<CredentialVault> vault;
  std::shared_ptr<OVMemberService> service;
};

}  // namespace tesk::testing
