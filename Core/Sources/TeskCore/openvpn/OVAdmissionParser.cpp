/*
 * Checks an admission reply against the node it was requested for and turns it into OVMaterial.
 * Both public entry points go through admit. admit decodes the JSON into Reply and compares every
 * identity field with the node. It then checks the ticket and the session name derived from it,
 * and validates both PEM blocks, testing the CA against the node's pin when one is set. Last, it
 * builds the profile from the template. parse and parseWithDeadline then set the deadline from the
 * time window. JSON errors are turned into OVFailure, so callers only ever catch OVFailure from
 * this file.
 */
#include "TeskCore/openvpn/OVAdmissionParser.hpp"

#include <cmath>
#include <optional>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

// Shared throw point for every broken rule, so a caller sees one failure kind whichever check
// failed.
[[noreturn]] void invalid() {
  throw OVFailure(OVFailure::Kind::invalidMaterial);
}

// The reply as decoded: every key required with its JSON type; other keys are ignored.
struct Reply {
  std::string serverId;
  std::string transport;
  std::int64_t validForSeconds = 0;
  std::string ticket;
  std::string sessionName;
  std::string connectionServerId;
  std::string connectionTransport;
  std::string host;
  std::int64_t port = 0;
  std::string tlsServerName;
  std::string ca;
  std::string tlsCryptV2;
};

// The reader gets the same byte cap that parse checks first. A missing key, a wrong JSON type or a
// malformed body all surface as JsonError, which is mapped to invalidMaterial.
Reply decode(std::string_view text) {
  try {
    const JsonObject root =
        JsonReader(JsonLimits{.maxBytes = OVAdmissionParser::maximumReplyBytes}).parseObject(text);
    Reply reply;
    reply.serverId = root.requireString("serverId");
    reply.transport = root.requireString("transport");
    reply.validForSeconds = root.requireInt64("validForSeconds");
    reply.ticket = root.requireString("ticket");
    reply.sessionName = root.requireString("sessionName");
    // The nested object repeats serverId and transport; admit requires the top-level and nested
    // copies to both equal the node's values.
    const JsonObject connection = root.requireObject("connection");
    reply.connectionServerId = connection.requireString("serverId");
    reply.connectionTransport = connection.requireString("transport");
    reply.host = connection.requireString("host");
    reply.port = connection.requireInt64("port");
    reply.tlsServerName = connection.requireString("tlsServerName");
    reply.ca = connection.requireString("ca");
    reply.tlsCryptV2 = connection.requireString("tlsCryptV2");
    return reply;
  } catch (const JsonError&) {
    invalid();
  }
}

// The whole string is 43 of [A-Za-z0-9_-] (the URL-safe base64 alphabet, no padding).
bool validTicket(std::string_view ticket) {
  // 43 unpadded base64 characters carry 258 bits, just enough for 32 bytes (256 bits), so any
  // other length is refused.
  if (ticket.size() != 43) return false;
  for (char c : ticket) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Allowed between header and footer: the standard base64 alphabet with '=' padding, plus line
// feeds, which pem strips before decoding. Carriage returns of CRLF pairs are already removed by
// then.
bool base64BodyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '\n';
}

}  // namespace

std::string OVAdmissionParser::expectedSessionName(std::string_view ticket) {
  // sha256Hex gives 64 hex digits; keeping the first 32 yields a 40-character name.
  return "tesktcp-" + crypto::sha256Hex(ticket).substr(0, 32);
}

OVAdmissionParser::PEM OVAdmissionParser::pem(std::string_view input, std::string_view label) {
  // The size cap is checked before anything is copied.
  if (input.size() > maximumPEMBytes) invalid();

  std::string text;
  text.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Only a CR directly followed by LF is dropped. A lone CR is kept, and it then fails either
    // the header/footer match or the body character check.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  // Exactly one final line feed is forgiven; a second one leaves the footer short of the end.
  if (!text.empty() && text.back() == '\n') text.pop_back();

  const std::string header = "-----BEGIN " + std::string(label) + "-----\n";
  const std::string footer = "\n-----END " + std::string(label) + "-----";
  // Example: for the label CERTIFICATE the text must start with "-----BEGIN CERTIFICATE-----\n"
  // and end with "\n-----END CERTIFICATE-----".
  if (!text.starts_with(header) || !text.ends_with(footer)) invalid();
  // Header and footer may share their line feed in a text too short to hold a body.
  if (text.size() <= header.size() + footer.size()) invalid();
  const std::string_view body =
      std::string_view(text).substr(header.size(), text.size() - header.size() - footer.size());
  std::string base64;
  base64.reserve(body.size());
  for (char c : body) {
    if (!base64BodyCharacter(c)) invalid();
    if (c != '\n') base64.push_back(c);
  }
  // '=' passes the character check anywhere in the body; whether the padding is well placed is
  // left to base64Decode, and an empty optional from it is refused.
  const std::optional<crypto::Bytes> decoded = crypto::base64Decode(base64);
  if (!decoded || decoded->size() < minimumPEMDecodedBytes) invalid();
  // The stored text is the normalised copy, not the input, so the profile only ever embeds LF-only
  // PEM with no final line feed.
  return PEM{std::move(text), std::string(decoded->begin(), decoded->end())};
}

std::string OVAdmissionParser::profile(const QualifiedOVNode& node, std::string_view caText,
                                       std::string_view keyText) {
  std::string out;
  // The 256 only sizes the buffer for the fixed lines plus host and TLS name; a longer result
  // still works.
  out.reserve(256 + caText.size() + keyText.size());
  out += "client\n";
  out += "dev tun\n";
  out += "proto tcp-client\n";
  // Host, port and TLS name are taken from the node. admit has already required the reply to match
  // them.
  out += "remote " + node.host() + " " + std::to_string(node.port()) + "\n";
  out += "remote-cert-tls server\n";
  out += "verify-x509-name " + node.tlsServerName() + " name\n";
  out += "tls-version-min 1.2\n";
  out += "reneg-sec 0\n";
  out += "auth-user-pass\n";
  out += "<ca>\n";
  out.append(caText);
  out += "\n</ca>\n";
  out += "<tls-crypt-v2>\n";
  out.append(keyText);
  out += "\n</tls-crypt-v2>\n";
  return out;
}

OVMaterial OVAdmissionParser::parse(std::string_view text, const QualifiedOVNode& node,
                                    double requestedAt, double now) {
  if (text.size() > maximumReplyBytes) invalid();
  // A request time later than the reply time is refused as invalid rather than yielding a
  // longer-lived ticket.
  if (!std::isfinite(requestedAt) || !std::isfinite(now) || requestedAt > now) invalid();
  std::int64_t validForSeconds = 0;
  OVMaterial material = admit(text, node, validForSeconds);
  // Example: requestedAt 100.0 with validForSeconds 90 gives deadline 190.0; now 189.9 is
  // admitted, now 190.0 throws expiredTicket.
  material.deadline = requestedAt + static_cast<double>(validForSeconds);
  if (!(now < material.deadline)) throw OVFailure(OVFailure::Kind::expiredTicket);
  return material;
}

OVMaterial OVAdmissionParser::parseWithDeadline(std::string_view text, const QualifiedOVNode& node,
                                                double deadline, double now) {
  if (text.size() > maximumReplyBytes) invalid();
  if (!std::isfinite(deadline) || !std::isfinite(now)) invalid();
  std::int64_t validForSeconds = 0;
  OVMaterial material = admit(text, node, validForSeconds);
  // Example: now 100 and validForSeconds 90 allow a deadline up to 190. A deadline of 190.5 is
  // invalid, and 100 or less is expired.
  if (deadline > now + static_cast<double>(validForSeconds)) invalid();
  material.deadline = deadline;
  if (!(now < material.deadline)) throw OVFailure(OVFailure::Kind::expiredTicket);
  return material;
}

OVMaterial OVAdmissionParser::admit(std::string_view text, const QualifiedOVNode& node,
                                    std::int64_t& validForSeconds) {
  // Decoding comes first, so every later check works on typed fields only.
  const Reply reply = decode(text);

  if (reply.serverId != node.id()) invalid();
  if (reply.connectionServerId != node.id() || reply.transport != transport) invalid();
  if (reply.connectionTransport != transport || reply.host != node.host()) invalid();
  if (reply.port != node.port() || reply.tlsServerName != node.tlsServerName()) invalid();
  // With maximumValidForSeconds 90, only 1 to 90 seconds pass; zero and negative lifetimes are
  // refused here, not reported as expired.
  if (reply.validForSeconds < 1 || reply.validForSeconds > maximumValidForSeconds) invalid();
  if (!validTicket(reply.ticket)) invalid();
  // The name must be derived from this ticket exactly, tying the two fields together.
  if (reply.sessionName != expectedSessionName(reply.ticket)) invalid();

  // The CA is parsed and checked against the pin before the key block is read, so a pin mismatch
  // fails without parsing the key.
  const PEM ca = pem(reply.ca, caLabel);
  // The pin is stored in lower case, so a pin written in upper case still matches.
  if (node.caSHA256() && crypto::sha256Hex(ca.decodedBytes) != *node.caSHA256()) invalid();
  const PEM key = pem(reply.tlsCryptV2, tlsCryptV2Label);

  OVMaterial material;
  material.serverID = node.id();
  // Normalised PEM texts go into the template; nothing else from the reply enters the profile.
  material.profile = profile(node, ca.text, key.text);
  material.sessionName = reply.sessionName;
  material.ticket = reply.ticket;
  // The out parameter is written only on success, after every check has passed.
  validForSeconds = reply.validForSeconds;
  return material;
}

}  // namespace tesk
