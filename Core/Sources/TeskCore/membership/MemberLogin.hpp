// The device-login reply after validation: registration, transport policy and servers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberServer.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

class QualifiedOVNode;

// Read from JSON only. Equality over all five fields.
struct MemberLogin {
  std::int64_t registrationId = 0;
  std::string transportPolicy;  // must be "tcp-sstp-v1"
  std::optional<std::string> selectedServerId;
  std::vector<MemberServer> servers;
  std::optional<std::vector<std::string>> tcpServers;  // ids offered over TCP

  // Keys "registrationId", "transportPolicy", "servers" required; "selectedServerId",
  // "tcpServers" optional; other keys ignored. Throws JsonError. Not validated: call
  // `validated()` before using the reply.
  static MemberLogin fromJson(const JsonObject& object);

  // Returns the login unchanged when every rule of a login reply holds, else throws
  // MemberFailure(invalidResponse). No part of a refused reply is used.
  MemberLogin validated() const;

  // Whether this login offers `node`: decided by the first server that matches its endpoint.
  bool supportsOV(const QualifiedOVNode& node) const;

  friend bool operator==(const MemberLogin&, const MemberLogin&) = default;
  friend std::ostream& operator<<(std::ostream& os, const MemberLogin& login);
};

}  // namespace tesk
