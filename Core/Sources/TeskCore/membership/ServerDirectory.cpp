/*
 * Turns the raw bytes of a server directory into a ServerDirectory through checks run in a fixed
 * order: size and UTF-8, JSON parsing with reader limits, a walk that bounds depth and array
 * length, an exact-shape check of every key and type, typed reading, and then the value rules of
 * validated(). Each stage refuses the whole document by throwing, so no partial directory is ever
 * returned. The accepted raw tree is rewritten as a canonical snapshot so that copies can be
 * compared later. centralOVNodes and qualifiedServers share one filter: entries not marked offline
 * that have an OpenVPN endpoint.
 */
#include "TeskCore/membership/ServerDirectory.hpp"

#include <json/value.h>

#include <initializer_list>
#include <ostream>
#include <set>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

// Limits applied in validated(): the server count, the name length in UTF-16 code units as counted
// by utf::utf16Length, and the country length in UTF-8 bytes.
constexpr std::size_t kMaximumServers = 100;
constexpr std::size_t kMaximumNameUnits = 80;
constexpr std::size_t kMaximumCountryBytes = 80;
// The reader's own nesting bound, above the document's so that the document's rule decides.
constexpr std::size_t kReaderDepth = 64;

// Every shape or value rule in this file ends here, so all of them reach the caller as the single
// invalidResponse kind.
[[noreturn]] void refuse() {
  throw MemberFailure(MemberFailure::Kind::invalidResponse);
}

// Level 0 is the top object, so with maximumDepth 12 a value at level 13 is refused; for example
// top, servers array (1), server (2), transports (3), openvpn (4), host (5). An oversized array is
// refused before any of its elements is visited; object member counts are not bounded here, and
// scalars end the recursion.
void walk(const Json::Value& value, std::size_t level) {
  if (level > ServerDirectory::maximumDepth) refuse();
  if (value.isArray()) {
    if (value.size() > ServerDirectory::maximumArrayElements) refuse();
    for (const auto& element : value) walk(element, level + 1);
  } else if (value.isObject()) {
    for (const auto& member : value) walk(member, level + 1);
  }
}

// Object keys are unique, so matching sizes plus every listed key being present rules out any
// extra key; {"host","port","tlsName","x"} fails on size, 4 against 3.
bool hasExactKeys(const Json::Value& object, std::initializer_list<const char*> keys) {
  if (object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.isMember(key)) return false;
  }
  return true;
}

// Only numbers the reader stored as integers pass; one written as 443.0 is read as a real and
// fails.
bool isIntegerToken(const Json::Value& value) {
  return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// Shape of an endpoint object, then the node rules (OVFailure passed on).
void checkEndpoint(const Json::Value& endpoint) {
  // Missing or extra keys refuse here, before any field is read.
  if (!endpoint.isObject() || !hasExactKeys(endpoint, {"host", "port", "tlsName"})) refuse();
  const Json::Value& port = endpoint["port"];
  // isInt64 also refuses an unsigned value above the int64 range.
  if (!isIntegerToken(port) || !port.isInt64()) refuse();
  if (!endpoint["host"].isString() || !endpoint["tlsName"].isString()) refuse();
  // The node that is made is discarded; the call is there for its own checks, which throw
  // OVFailure. It uses the fixed id "validation" rather than the entry's id, which validated()
  // checks on its own.
  QualifiedOVNode::make("validation", endpoint["host"].asString(), port.asInt64(),
                        endpoint["tlsName"].asString());
}

// Runs before typed reading, so the JsonObject accessors in read() never meet a missing key or a
// wrong type.
void checkShape(const Json::Value& top) {
  if (!top.isObject() ||
      !hasExactKeys(top, {"schemaVersion", "revision", "generatedAt", "refreshAfterSeconds",
                          "maxCacheAgeSeconds", "servers"})) {
    refuse();
  }
  for (const char* key :
       {"schemaVersion", "revision", "generatedAt", "refreshAfterSeconds", "maxCacheAgeSeconds"}) {
    // All five header values must be integer tokens within int64; a string "1" or 1.5 is refused.
    if (!isIntegerToken(top[key]) || !top[key].isInt64()) refuse();
  }
  const Json::Value& servers = top["servers"];
  if (!servers.isArray()) refuse();
  // Every element must be an object before any single server's keys are looked at.
  for (const auto& server : servers) {
    if (!server.isObject()) refuse();
  }
  for (const auto& server : servers) {
    const bool hasOnline = server.isMember("online");
    // "online" is the only optional server key, so its presence chooses which exact key set
    // applies.
    const bool exact = hasOnline
                           ? hasExactKeys(server, {"id", "name", "country", "transports", "online"})
                           : hasExactKeys(server, {"id", "name", "country", "transports"});
    if (!exact) refuse();
    if (hasOnline && !server["online"].isBool()) refuse();
    const Json::Value& transports = server["transports"];
    // An empty transports object is refused, and so is any name other than "openvpn" or "sstp",
    // for example "wireguard".
    if (!transports.isObject() || transports.empty()) refuse();
    for (const auto& name : transports.getMemberNames()) {
      if (name != "openvpn" && name != "sstp") refuse();
    }
    // All names are checked before any endpoint, so an unknown name refuses as invalidResponse
    // even when an earlier endpoint would throw OVFailure.
    for (const auto& name : transports.getMemberNames()) checkEndpoint(transports[name]);
  }
}

ServerDirectory::Endpoint readEndpoint(const JsonObject& object) {
  return ServerDirectory::Endpoint{object.requireString("host"), object.requireInt64("port"),
                                   object.requireString("tlsName")};
}

// Only the OpenVPN transport is read; an "sstp" endpoint has already passed checkShape and is
// dropped here. An absent "online" stays empty.
ServerDirectory read(const JsonObject& top) {
  ServerDirectory directory;
  directory.schemaVersion = top.requireInt64("schemaVersion");
  directory.revision = top.requireInt64("revision");
  directory.generatedAt = top.requireInt64("generatedAt");
  directory.refreshAfterSeconds = top.requireInt64("refreshAfterSeconds");
  directory.maxCacheAgeSeconds = top.requireInt64("maxCacheAgeSeconds");
  for (const auto& server : top.requireArray("servers").objects()) {
    ServerDirectory::Entry entry;
    entry.id = server.requireString("id");
    entry.name = server.requireString("name");
    entry.country = server.requireString("country");
    const JsonObject transports = server.requireObject("transports");
    if (auto openvpn = transports.optionalObject("openvpn")) {
      entry.transports.openvpn = readEndpoint(*openvpn);
    }
    entry.online = server.optionalBool("online");
    directory.servers.push_back(std::move(entry));
  }
  return directory;
}

// Only an explicit false excludes an entry; an absent value counts as online.
bool isOnline(const ServerDirectory::Entry& entry) {
  return !entry.online || *entry.online;
}

}  // namespace

// Matched by hand: length 1 to 50, a lowercase ASCII first letter, then lowercase letters, digits
// or '-'. "de-1" passes, while "1de", "de_1" and any 51-character id fail.
bool ServerDirectory::isValidServerID(std::string_view id) {
  if (id.empty() || id.size() > 50) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  for (char c : id.substr(1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The size and UTF-8 checks come before parsing. The reader's depth of 64 is above 12, so walk()
// decides depths 13 to 64 with invalidResponse and the reader throws JsonError only beyond that.
// The snapshot is attached only after validated() returns, so a refused document never gets one.
ServerDirectory ServerDirectory::decode(std::string_view bytes) {
  if (bytes.size() > maximumBytes || !utf::isValidUtf8(bytes)) refuse();
  JsonLimits limits;
  limits.maxBytes = maximumBytes;
  limits.maxDepth = kReaderDepth;
  const JsonValue parsed = JsonReader(limits).parse(bytes);
  walk(parsed.raw(), 0);
  checkShape(parsed.raw());
  ServerDirectory directory = read(parsed.asObject()).validated();
  // Because the writer sorts keys and is compact, two documents that differ only in whitespace or
  // key order give the same snapshot.
  directory.canonicalSnapshot = JsonWriter::write(parsed.raw());
  return directory;
}

// Header values are fixed: schemaVersion 1, refreshAfterSeconds 30, maxCacheAgeSeconds 300,
// revision at least 1 and generatedAt at least 0; revision 0 is refused. It can also run on a
// directory not built by decode(), so the count is checked again.
ServerDirectory ServerDirectory::validated() const {
  if (schemaVersion != 1 || revision <= 0 || generatedAt < 0 || refreshAfterSeconds != 30 ||
      maxCacheAgeSeconds != 300) {
    refuse();
  }
  if (servers.size() > kMaximumServers) refuse();
  // Views into `servers`, used only within this call. Duplicates are found across all entries
  // before the per-entry rules, so a repeated id refuses even when a later endpoint would throw
  // OVFailure.
  std::set<std::string_view> ids;
  for (const auto& entry : servers) {
    if (!ids.insert(entry.id).second) refuse();
  }
  for (const auto& entry : servers) {
    if (!isValidServerID(entry.id)) refuse();
    // A character outside the Basic Multilingual Plane counts as 2 units, while the country is
    // counted in bytes, so one Korean syllable there counts as 3.
    const std::size_t nameUnits = utf::utf16Length(entry.name);
    if (nameUnits < 1 || nameUnits > kMaximumNameUnits) refuse();
    if (entry.country.empty() || entry.country.size() > kMaximumCountryBytes) refuse();
    if (const auto& endpoint = entry.transports.openvpn) {
      QualifiedOVNode::make(entry.id, endpoint->host, endpoint->port, endpoint->tlsName);
    }
  }
  // Returns a copy of *this, including any canonicalSnapshot it already holds.
  return *this;
}

std::vector<QualifiedOVNode> ServerDirectory::centralOVNodes() const {
  std::vector<QualifiedOVNode> nodes;
  for (const auto& entry : servers) {
    // Offline entries and entries with only an "sstp" endpoint are skipped; if one make() throws,
    // no nodes are returned at all.
    if (!isOnline(entry) || !entry.transports.openvpn) continue;
    const auto& endpoint = *entry.transports.openvpn;
    nodes.push_back(
        QualifiedOVNode::make(entry.id, endpoint.host, endpoint.port, endpoint.tlsName));
  }
  return nodes;
}

std::vector<MemberServer> ServerDirectory::qualifiedServers(
    const std::vector<QualifiedOVNode>& nodes) const {
  std::vector<MemberServer> rows;
  for (const auto& entry : servers) {
    if (!isOnline(entry) || !entry.transports.openvpn) continue;
    const auto& endpoint = *entry.transports.openvpn;
    // Each entry scans all nodes and takes the first exact match whose caSHA256() is set, then
    // stops. The rows follow directory order, not the order of `nodes`, and each row carries one
    // port and "openvpn".
    for (const auto& node : nodes) {
      if (node.id() == entry.id && node.host() == endpoint.host && node.port() == endpoint.port &&
          node.tlsServerName() == endpoint.tlsName && node.caSHA256()) {
        rows.push_back(MemberServer{entry.id, entry.name, entry.country, endpoint.host,
                                    std::vector<std::int64_t>{endpoint.port},
                                    std::vector<std::string>{"openvpn"}});
        break;
      }
    }
  }
  return rows;
}

// Summary only, without server details.
std::ostream& operator<<(std::ostream& os, const ServerDirectory& directory) {
  return os << "ServerDirectory(revision: " << directory.revision
            << ", generatedAt: " << directory.generatedAt << ", " << directory.servers.size()
            << " servers)";
}

}  // namespace tesk
