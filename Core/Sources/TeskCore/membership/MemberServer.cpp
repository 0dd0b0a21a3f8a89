/*
 * Moves a server entry between JSON and its fields, checks the login reply's per-server rule, and
 * matches entries against OpenVPN nodes by id and endpoint text. toJson() writes the optional
 * lists only when they hold a value, so an absent list stays absent rather than becoming an empty
 * array.
 */
#include "TeskCore/membership/MemberServer.hpp"

#include <algorithm>
#include <ostream>

#include "TeskCore/membership/OVNetworkOperatorCatalog.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

MemberServer MemberServer::fromJson(const JsonObject& object) {
  MemberServer server;
  server.id = object.requireString("id");
  server.name = object.requireString("name");
  server.country = object.requireString("country");
  server.endpoint = object.requireString("endpoint");
  server.ports = object.optionalIntegers("ports");
  server.protocols = object.optionalStrings("protocols");
  return server;
}

Json::Value MemberServer::toJson() const {
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["name"] = name;
  v["country"] = country;
  v["endpoint"] = endpoint;
  if (ports) {
    Json::Value list(Json::arrayValue);
    // The cast picks the 64-bit integer constructor of Json::Value.
    for (std::int64_t port : *ports) list.append(Json::Value(static_cast<Json::Int64>(port)));
    v["ports"] = list;
  }
  if (protocols) {
    Json::Value list(Json::arrayValue);
    for (const std::string& protocol : *protocols) list.append(protocol);
    v["protocols"] = list;
  }
  return v;
}

bool MemberServer::passesServerRule() const {
  // Id and endpoint are counted in bytes, the name in UTF-16 units: 160 Hangul syllables are 480
  // UTF-8 bytes but 160 units, so such a name passes.
  if (id.empty() || id.size() > 128) return false;
  if (name.empty() || utf::utf16Length(name) > 160) return false;
  if (endpoint.empty() || endpoint.size() > 512) return false;
  if (ports) {
    if (ports->size() > 256) return false;
    for (std::int64_t port : *ports) {
      if (port < 1 || port > 65535) return false;
    }
  }
  if (protocols) {
    // An empty protocol list is refused, unlike an absent one.
    if (protocols->empty() || protocols->size() > 2) return false;
    for (const std::string& protocol : *protocols) {
      if (protocol != "openvpn" && protocol != "sstp") return false;
    }
    // With at most two entries from two allowed values, comparing the pair is enough to catch a
    // duplicate.
    if (protocols->size() == 2 && (*protocols)[0] == (*protocols)[1]) return false;
  }
  return true;
}

bool MemberServer::matchesOVEndpoint(const QualifiedOVNode& node) const {
  if (id != node.id()) return false;
  const std::string port = std::to_string(node.port());
  const std::string address = node.host().find(':') != std::string::npos
                                  ? "[" + node.host() + "]:" + port
                                  : node.host() + ":" + port;
  // An endpoint equal to the bare host matches the node whatever its port.
  return endpoint == node.host() || endpoint == address;
}

std::string MemberServer::networkOperatorName() const {
  return std::string(OVNetworkOperatorCatalog::name(endpoint));
}

std::ostream& operator<<(std::ostream& os, const MemberServer& server) {
  return os << "MemberServer(" << server.id << ", " << server.endpoint << ")";
}

}  // namespace tesk
