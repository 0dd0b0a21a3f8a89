// One server of the service as the membership API lists it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskSupport/Json.hpp"

namespace tesk {

class QualifiedOVNode;

// Equality over all six fields, lists element by element in order. Identity for lists: `id`.
struct MemberServer {
  std::string id;
  std::string name;                                   // display name
  std::string country;                                // display country, no rule
  std::string endpoint;                               // a host, or a host and port joined by ":"
  std::optional<std::vector<std::int64_t>> ports;     // TCP ports offered
  std::optional<std::vector<std::string>> protocols;  // from "openvpn" and "sstp"

  // Keys "id", "name", "country", "endpoint" required; "ports", "protocols" optional (absent or
  // null); other keys ignored. Throws JsonError.
  static MemberServer fromJson(const JsonObject& object);
  // Optional fields that hold none are left out.
  Json::Value toJson() const;

  // The server rule of a login reply: id 1 to 128 UTF-8 bytes; name not empty and at most 160
  // UTF-16 units; endpoint 1 to 512 UTF-8 bytes; at most 256 ports, each 1...65535; protocols
  // absent or 1 to 2 distinct entries of "openvpn" and "sstp".
  bool passesServerRule() const;

  // Whether this entry describes `node`: same id, and the endpoint is the node's host or its
  // address text (host:port, an IPv6 host in brackets).
  bool matchesOVEndpoint(const QualifiedOVNode& node) const;

  // The carrier name shown beside the server.
  std::string networkOperatorName() const;

  friend bool operator==(const MemberServer&, const MemberServer&) = default;
  friend std::ostream& operator<<(std::ostream& os, const MemberServer& server);
};

}  // namespace tesk
