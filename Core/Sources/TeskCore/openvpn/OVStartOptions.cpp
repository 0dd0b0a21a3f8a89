/*
 * Packs admitted material into a single-key options dictionary as JSON, and on the service side
 * unpacks it, checks its size and time window, splits the profile by an exact template match and
 * feeds a rebuilt admission reply through OVAdmissionParser. The closing comparison requires the
 * parser's own profile rebuild to reproduce the received text byte for byte.
 */
#include "TeskCore/openvpn/OVStartOptions.hpp"

#include <cmath>

#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

// Every shape fault in this file ends here as invalidMaterial.
[[noreturn]] void invalid() {
  throw OVFailure(OVFailure::Kind::invalidMaterial);
}

struct Payload {
  std::string profile;
  std::string sessionName;
  std::string ticket;
  std::string serverID;
  double deadline = 0;
};

// The variable parts of a profile that has the template's exact shape.
struct ProfileParts {
  std::string host;
  std::string port;
  std::string tlsServerName;
  // ca and key hold the whole block, begin and end markers included, not just the body.
  std::string ca;
  std::string key;
};

// A hand-written matcher for the template (no regular expressions on outside input): each
// capture is a maximal run of its character class, and what follows it starts with a character
// outside that class, so the match is unambiguous.
class ProfileMatcher {
 public:
  // Holds a view, so the text must outlive the matcher; position_ only moves forward.
  explicit ProfileMatcher(std::string_view text) : text_(text) {}

  std::optional<ProfileParts> match() {
    ProfileParts parts;
    // Each step consumes from position_ and any miss aborts the whole match; there is no
    // backtracking.
    if (!literal("client\ndev tun\nproto tcp-client\nremote ")) return std::nullopt;
    if (!run(isHost, 1, std::string_view::npos, parts.host)) return std::nullopt;
    if (!literal(" ")) return std::nullopt;
    // One to five digits, so 99999 gets through here; the number is only computed later in decode.
    if (!run(isDigit, 1, 5, parts.port)) return std::nullopt;
    if (!literal("\nremote-cert-tls server\nverify-x509-name ")) return std::nullopt;
    if (!run(isName, 1, std::string_view::npos, parts.tlsServerName)) return std::nullopt;
    if (!literal(" name\ntls-version-min 1.2\nreneg-sec 0\nauth-user-pass\n<ca>\n")) {
      return std::nullopt;
    }
    if (!block(OVAdmissionParser::caLabel, parts.ca)) return std::nullopt;
    if (!literal("\n</ca>\n<tls-crypt-v2>\n")) return std::nullopt;
    if (!block(OVAdmissionParser::tlsCryptV2Label, parts.key)) return std::nullopt;
    if (!literal("\n</tls-crypt-v2>\n")) return std::nullopt;
    // Trailing text of any kind, even one newline, rejects the profile.
    if (position_ != text_.size()) return std::nullopt;
    return parts;
  }

 private:
  static bool isHost(char c) { return isAlnum(c) || c == '.' || c == ':' || c == '-'; }
  static bool isName(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '-'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Body characters include newline, so a body may span lines; the run stops at the '-' of the end
  // marker.
  static bool isBody(char c) { return isAlnum(c) || c == '+' || c == '/' || c == '=' || c == '\n'; }
  static bool isAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  }

  bool literal(std::string_view expected) {
    // position_ never passes the end, and substr clamps its length, so a short tail compares
    // unequal instead of throwing.
    if (text_.substr(position_, expected.size()) != expected) return false;
    position_ += expected.size();
    return true;
  }

  bool run(bool (*in)(char), std::size_t minimum, std::size_t maximum, std::string& out) {
    const std::size_t start = position_;
    while (position_ < text_.size() && in(text_[position_])) ++position_;
    const std::size_t length = position_ - start;
    // A run longer than the maximum fails rather than being split: a six-digit port is refused.
    if (length < minimum || length > maximum) return false;
    out.assign(text_.substr(start, length));
    return true;
  }

  // The begin marker line, one or more body characters, the end marker.
  bool block(std::string_view label, std::string& out) {
    // start is taken before the begin marker so that `out` receives the markers too.
    const std::size_t start = position_;
    std::string body;
    if (!literal("-----BEGIN " + std::string(label) + "-----\n")) return false;
    if (!run(isBody, 1, std::string_view::npos, body)) return false;
    if (!literal("-----END " + std::string(label) + "-----")) return false;
    out.assign(text_.substr(start, position_ - start));
    return true;
  }

  std::string_view text_;
  std::size_t position_ = 0;
};

Payload readPayload(std::string_view bytes) {
  // Any JsonError thrown while parsing or reading the five fields becomes invalidMaterial; other
  // exceptions pass through.
  try {
    const auto object =
        JsonReader(JsonLimits{OVStartOptions::maximumPayloadBytes, 8}).parseObject(bytes);
    Payload payload;
    payload.profile = object.requireString("profile");
    payload.sessionName = object.requireString("sessionName");
    payload.ticket = object.requireString("ticket");
    payload.serverID = object.requireString("serverID");
    payload.deadline = object.requireDouble("deadline");
    return payload;
  } catch (const JsonError&) {
    invalid();
  }
}

}  // namespace

OVStartOptions::Dictionary OVStartOptions::encode(const OVMaterial& material, double now) {
  // !(now < deadline) also catches a NaN deadline, which compares false with everything.
  if (!std::isfinite(now) || !(now < material.deadline)) {
    throw OVFailure(OVFailure::Kind::expiredTicket);
  }
  Json::Value payload(Json::objectValue);
  payload["profile"] = material.profile;
  payload["sessionName"] = material.sessionName;
  payload["ticket"] = material.ticket;
  payload["serverID"] = material.serverID;
  payload["deadline"] = material.deadline;
  std::string bytes = JsonWriter::write(payload);
  // The size is checked after writing, so the limit applies to the exact bytes decode will see.
  if (bytes.size() > maximumPayloadBytes) invalid();
  Dictionary options;
  options.emplace(std::string(key), Data{std::move(bytes)});
  return options;
}

OVMaterial OVStartOptions::decode(const std::optional<Dictionary>& options, double now) {
  // Checks run cheapest first: presence, key, value type, then size, all before any parsing.
  if (!options || options->empty()) invalid();
  const auto entry = options->find(key);
  if (entry == options->end()) invalid();
  const auto* data = std::get_if<Data>(&entry->second);
  if (!data) invalid();
  if (data->bytes.size() > maximumPayloadBytes) invalid();
  const Payload payload = readPayload(data->bytes);

  // The window is (now, now + 90]: with now 100, a deadline of 190 passes, while 190.5 and 100
  // fail as expiredTicket.
  if (!std::isfinite(now) || !std::isfinite(payload.deadline) || !(now < payload.deadline) ||
      !(payload.deadline <= now + maximumLifetime)) {
    throw OVFailure(OVFailure::Kind::expiredTicket);
  }

  const auto parts = ProfileMatcher(payload.profile).match();
  if (!parts) invalid();
  std::int64_t port = 0;
  // The matcher allowed only ASCII digits, at most five, so this cannot overflow: the largest
  // value is 99999.
  for (const char digit : parts->port) port = port * 10 + (digit - '0');
  const auto node =
      QualifiedOVNode::make(payload.serverID, parts->host, port, parts->tlsServerName);

  // The connection object carries the parts matched from the profile, with host, port and TLS name
  // taken from the qualified node.
  Json::Value connection(Json::objectValue);
  connection["serverId"] = payload.serverID;
  connection["transport"] = std::string(OVAdmissionParser::transport);
  connection["host"] = node.host();
  connection["port"] = Json::Int64(node.port());
  connection["tlsServerName"] = node.tlsServerName();
  connection["ca"] = parts->ca;
  connection["tlsCryptV2"] = parts->key;
  Json::Value reply(Json::objectValue);
  reply["serverId"] = payload.serverID;
  reply["transport"] = std::string(OVAdmissionParser::transport);
  reply["validForSeconds"] = Json::Int64(static_cast<std::int64_t>(maximumLifetime));
  reply["ticket"] = payload.ticket;
  reply["sessionName"] = payload.sessionName;
  reply["connection"] = connection;

  // The deadline goes in as it came: rebuilt as (deadline - 90) + 90 it could round past `now`.
  OVMaterial material =
      OVAdmissionParser::parseWithDeadline(JsonWriter::write(reply), node, payload.deadline, now);
  // Compares the parser's rebuilt profile with the received text; any byte of difference refuses
  // the material.
  if (material.profile != payload.profile) invalid();
  return material;
}

}  // namespace tesk
