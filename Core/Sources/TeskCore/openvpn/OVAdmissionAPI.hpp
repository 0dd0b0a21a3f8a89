// The "tcp-connect" admission request: its body with the input checks, and the reading of its
// reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TeskCore/membership/AppleClientPlatform.hpp"
#include "TeskCore/openvpn/OVAllocationBinding.hpp"
#include "TeskCore/openvpn/OVMaterial.hpp"

namespace tesk {

struct MemberCredentials;
struct MemberHTTPReply;
struct MemberLogin;
class QualifiedOVNode;

// Pure: builds the bytes to post and reads the reply the transport handed back, so the caller
// owns sending, cancellation checks and the monotonic times. The order a caller follows:
//   body = api.requestBody(...);          // input checks
//   check cancellation; requestedAt = OVMonotonicClock::now();
//   reply = transport.post(path, body);   // transport failures are passed on
//   check cancellation;
//   material = readReply(reply..., requestedAt, OVMonotonicClock::now(), system_clock::now());
//   check cancellation; hand the material out in a new OVTicketLease.
class OVAdmissionAPI {
 public:
  static constexpr std::string_view path = "tcp-connect";
  static constexpr std::size_t maximumUsernameBytes = 1024;
  static constexpr std::size_t maximumPasswordBytes = 4096;

  // No check: for callers that already checked the device id against the platform.
  explicit OVAdmissionAPI(std::string deviceID) : deviceID_(std::move(deviceID)) {}

  // Throws MemberFailure(invalidInput) unless the platform accepts the device id.
  static OVAdmissionAPI make(std::string deviceID, AppleClientPlatform platform);

  const std::string& deviceID() const { return deviceID_; }

  // The JSON body {"username", "password", "deviceId", "serverId"[, "allocation"]}; the
  // "allocation" key only with a binding. Checks, in order: the login validates (its
  // MemberFailure); it offers `node` (else OVFailure(unqualifiedServer)); the user-name rule
  // (its MemberFailure); user name at most 1024 UTF-8 bytes, password 1 to 4096 bytes (else
  // MemberFailure(invalidInput)). The result holds the password: never log it.
  std::string requestBody(const MemberCredentials& credentials, const MemberLogin& member,
                          const QualifiedOVNode& node,
                          const std::optional<OVAllocationBinding>& allocation) const;

  // The reply to a request for `node`: status 200 goes through OVAdmissionParser::parse with
  // the two monotonic times. Any other status throws OVFailure(serverCapacityFull) when the
  // capacity policy reads a full server, else an OVAdmissionHTTPError stamped with `wallNow`.
  static OVMaterial readReply(std::int64_t status, std::string_view body,
                              const QualifiedOVNode& node, double requestedAt, double now,
                              std::chrono::system_clock::time_point wallNow);
  static OVMaterial readReply(const MemberHTTPReply& reply, const QualifiedOVNode& node,
                              double requestedAt, double now,
                              std::chrono::system_clock::time_point wallNow);

 private:
  std::string deviceID_;
};

}  // namespace tesk
