/*
 * Builds and reads the admission request without touching any transport. make checks the device id
 * against the platform before constructing. requestBody checks the login, the server, the user
 * name and the password, in that order, before it writes the JSON. readReply turns a status into
 * parsed material or one of two failures, and its second overload only unpacks a MemberHTTPReply
 * into the first.
 */
#include "TeskCore/openvpn/OVAdmissionAPI.hpp"

#include <json/value.h>

#include "TeskCore/membership/LoginInput.hpp"
#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVCapacityHTTPPolicy.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

OVAdmissionAPI OVAdmissionAPI::make(std::string deviceID, AppleClientPlatform platform) {
  if (!accepts(platform, deviceID)) throw MemberFailure(MemberFailure::Kind::invalidInput);
  return OVAdmissionAPI(std::move(deviceID));
}

std::string OVAdmissionAPI::requestBody(
    const MemberCredentials& credentials, const MemberLogin& member, const QualifiedOVNode& node,
    const std::optional<OVAllocationBinding>& allocation) const {
  // The checks use the validated copy, not the input as passed in, and the body is built only
  // after every check has passed.
  const MemberLogin login = member.validated();
  if (!login.supportsOV(node)) throw OVFailure(OVFailure::Kind::unqualifiedServer);
  // Its length is measured on what LoginInput::username returns, not on the raw credential text.
  const std::string username = LoginInput::username(credentials.username);
  if (username.size() > maximumUsernameBytes || credentials.password.empty() ||
      credentials.password.size() > maximumPasswordBytes) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }

  Json::Value body(Json::objectValue);
  body["username"] = username;
  body["password"] = credentials.password;
  body["deviceId"] = deviceID_;
  body["serverId"] = node.id();
  // Without a binding the key is left out entirely instead of being written as null.
  if (allocation) body["allocation"] = allocation->toJson();
  return JsonWriter::write(body);
}

OVMaterial OVAdmissionAPI::readReply(std::int64_t status, std::string_view body,
                                     const QualifiedOVNode& node, double requestedAt, double now,
                                     std::chrono::system_clock::time_point wallNow) {
  // Only exactly 200 is parsed; any other 2xx status still goes to the refusal paths below.
  if (status == 200) return OVAdmissionParser::parse(body, node, requestedAt, now);
  // The capacity test comes first, so a full server never surfaces as an OVAdmissionHTTPError.
  if (OVCapacityHTTPPolicy::isFull(status, body)) {
    throw OVFailure(OVFailure::Kind::serverCapacityFull);
  }
  throw OVAdmissionHTTPError::fromReply(status, body, node.id(), wallNow);
}

OVMaterial OVAdmissionAPI::readReply(const MemberHTTPReply& reply, const QualifiedOVNode& node,
                                     double requestedAt, double now,
                                     std::chrono::system_clock::time_point wallNow) {
  return readReply(reply.status, reply.data, node, requestedAt, now, wallNow);
}

}  // namespace tesk
