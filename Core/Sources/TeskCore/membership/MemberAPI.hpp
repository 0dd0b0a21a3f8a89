// The request builder of the account and device operations of the membership API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/membership/MemberProfile.hpp"
#include "TeskCore/membership/RegisteredDevice.hpp"
#include "TeskCore/membership/ServerDirectory.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

class MemberFailure;
class MemberTransport;

// Each operation checks its arguments (a refused argument sends nothing), posts one JSON body
// through the transport, maps a non-2xx reply to a MemberFailure and reads the reply record.
// Bodies carry the user name after the user-name rule, never log a field, and leave absent
// fields out. A value: copies share the transport; operations do not refer to the MemberAPI
// object once started, so it may go away while they run.
//
// Common failures: the user-name rule's own; MemberFailure(invalidInput) for an empty password,
// a password over 4096 UTF-8 bytes or a typed user name over 1024; the transport's failures
// unchanged; MemberFailure(invalidResponse) for a reply body over 1 MiB; JsonError for a 2xx
// body that is not the reply record; CancellationError before sending or after the reply.
class MemberAPI {
 public:
  // Throws MemberFailure(invalidInput) unless the platform accepts `deviceID`.
  MemberAPI(std::shared_ptr<MemberTransport> transport, std::string deviceID,
            AppleClientPlatform platform);

  // "device-login" with "deviceId", "platform", "transportPolicy" = "tcp-sstp-v1" and
  // "supportedTransportNodes" in the order given. The node list must hold 1 to 256 distinct ids
  // of 1 to 128 UTF-8 bytes, else MemberFailure(transportNotVerified) before anything else.
  // Returns the reply after MemberLogin::validated().
  Async<MemberLogin> login(MemberCredentials credentials,
                           std::vector<std::string> verifiedSupportedNodes) const;
  // "account-profile" without device fields; the reply after MemberProfile::validated().
  Async<MemberProfile> profile(MemberCredentials credentials) const;
  // "device-session"; whether the server still accepts this registration (false is not a
  // failure). A registration id below 1 is MemberFailure(invalidInput).
  Async<bool> session(MemberCredentials credentials, std::int64_t registrationID,
                      bool userActive) const;
  // "device-logout"; any 2xx reply is success. A registration id below 1 is invalidInput.
  Async<void> logout(MemberCredentials credentials, std::int64_t registrationID) const;
  // "device-revoke-selected" for another device of the member: not confirmed ->
  // confirmationRequired; a device that RegisteredDevice::canRevoke() refuses -> currentDevice;
  // a reply whose "revoked" is not true -> invalidResponse.
  Async<void> revoke(RegisteredDevice device, MemberCredentials credentials, bool confirmed) const;
  // "server-directory": the decoded, validated directory. Registration id 0 or less, or a
  // password of 0 or over 4096 bytes -> invalidInput (no bound on the user name here). Status
  // 429 -> rateLimited, 403 -> accessDenied, 200 with a document that does not decode and every
  // other status -> directoryUnavailable; a body over 262144 bytes -> invalidResponse.
  Async<ServerDirectory> directory(MemberCredentials credentials,
                                   std::int64_t registrationID) const;

  // The failure a reply whose status is not 2xx stands for: "DEVICE_LIMIT" (any status) with at
  // most 256 devices of distinct registration ids -> deviceLimit (else invalidResponse); 403
  // with "DEVICE_LIST_CHANGED" / "DEVICE_REVOKED" / anything else -> deviceListChanged /
  // deviceRevoked / accessDenied; 401 -> invalidCredentials; 429 -> rateLimited; any other ->
  // serviceUnavailable.
  static MemberFailure failureFor(const MemberHTTPReply& reply);

  const std::string& deviceID() const { return deviceID_; }
  AppleClientPlatform platform() const { return platform_; }

 private:
  std::shared_ptr<MemberTransport> transport_;
  std::string deviceID_;
  AppleClientPlatform platform_;
};

}  // namespace tesk
