/*
 * Reads the device-login reply from JSON field by field and leaves all checking to validated(),
 * which applies the reply's rules in a fixed order and throws MemberFailure(invalidResponse) at
 * the first one broken. supportsOV() then asks the first server whose endpoint matches a node,
 * combining that server's protocol list, the login's TCP list and the server's port list into one
 * answer.
 */
#include "TeskCore/membership/MemberLogin.hpp"

#include <algorithm>
#include <ostream>
#include <set>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

namespace tesk {

namespace {

// Texts compare by their bytes (see MemberLogin::validated).
bool pairwiseDistinct(const std::vector<std::string>& values) {
  // The views point into `values`' own strings, which outlive the set inside this call; for
  // {"a","b","a"} the third insert finds "a" and the result is false.
  std::set<std::string_view> seen;
  for (const std::string& v : values) {
    if (!seen.insert(v).second) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

[[noreturn]] void refuse() {
  throw MemberFailure(MemberFailure::Kind::invalidResponse);
}

}  // namespace

MemberLogin MemberLogin::fromJson(const JsonObject& object) {
  MemberLogin login;
  login.registrationId = object.requireInt64("registrationId");
  login.transportPolicy = object.requireString("transportPolicy");
  login.selectedServerId = object.optionalString("selectedServerId");
  for (const JsonObject& server : object.requireArray("servers").objects()) {
    login.servers.push_back(MemberServer::fromJson(server));
  }
  login.tcpServers = object.optionalStrings("tcpServers");
  return login;
}

MemberLogin MemberLogin::validated() const {
  // Identifiers compare as exact bytes; the service sends them in one normalisation form.
  if (registrationId < 1) refuse();
  if (transportPolicy != "tcp-sstp-v1") refuse();
  // The count is bounded before the id copy and the set-based distinctness check, so their work
  // stays bounded.
  if (servers.size() > 256) refuse();
  std::vector<std::string> ids;
  ids.reserve(servers.size());
  for (const MemberServer& server : servers) ids.push_back(server.id);
  // With distinct ids, at most one server can match a node in supportsOV(), since
  // matchesOVEndpoint() requires equal ids.
  if (!pairwiseDistinct(ids)) refuse();
  for (const MemberServer& server : servers) {
    if (!server.passesServerRule()) refuse();
  }
  // An absent TCP list skips these checks; a present empty one passes them.
  if (tcpServers) {
    if (tcpServers->size() > 256 || !pairwiseDistinct(*tcpServers)) refuse();
    for (const std::string& id : *tcpServers) {
      // Each TCP id must name a listed server: tcpServers ["x"] against server ids ["a"] is
      // refused.
      if (!contains(ids, id)) refuse();
    }
  }
  if (selectedServerId && !contains(ids, *selectedServerId)) refuse();
  return *this;
}

// Trace: ports [443], no protocols, no TCP list, node port 443 gives true; no ports, no protocols
// and no TCP list gives false.
bool MemberLogin::supportsOV(const QualifiedOVNode& node) const {
  const auto match = std::find_if(servers.begin(), servers.end(),
                                  [&](const MemberServer& s) { return s.matchesOVEndpoint(node); });
  if (match == servers.end()) return false;
  const bool listsOpenVPN = match->protocols && contains(*match->protocols, "openvpn");
  // An absent protocol list excludes nothing; a present one without "openvpn" excludes the server.
  if (match->protocols && !listsOpenVPN) return false;
  const bool tcpListsNode = tcpServers && contains(*tcpServers, node.id());
  if (tcpServers && !tcpListsNode) return false;
  // A port list alone decides once the two list checks have passed.
  if (match->ports) {
    return std::find(match->ports->begin(), match->ports->end(), node.port()) !=
           match->ports->end();
  }
  // Without a port list a server is offered only when both lists name it explicitly.
  return listsOpenVPN && tcpListsNode;
}

std::ostream& operator<<(std::ostream& os, const MemberLogin& login) {
  return os << "MemberLogin(" << login.registrationId << ", " << login.transportPolicy << ", "
            << login.servers.size() << " servers)";
}

}  // namespace tesk
