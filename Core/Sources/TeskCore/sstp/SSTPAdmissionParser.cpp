/*
 * Turns a reply body into admission material only when every check passes. Every failure,
 * including an SSTPPPPError from the credentials' constructor, becomes invalidMaterial, so callers
 * see a single kind.
 */
#include "TeskCore/sstp/SSTPAdmissionParser.hpp"

#include <cmath>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPFlatJSONObject.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

namespace {

[[noreturn]] void invalid() {
  throw SSTPAdmissionError(SSTPAdmissionError::invalidMaterial);
}

bool isCredentialText(const std::string& text) {
  if (text.empty() || text.size() > SSTPAdmissionParser::maximumCredentialBytes) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<SSTPAdmissionMaterial> SSTPAdmissionParser::parse(std::string_view data,
                                                                  const SSTPNode& node,
                                                                  double requestedAt, double now) {
  if (data.empty() || data.size() > maximumReplyBytes) invalid();
  // Example: requestedAt 10 with now 39.9 passes; now 40 fails.
  if (!std::isfinite(requestedAt) || !std::isfinite(now) || requestedAt > now ||
      !(now - requestedAt < SSTPAdmissionMaterial::lifetime)) {
    invalid();
  }
  const auto object = SSTPFlatJSONObject::read(data);
  // Because hasExactKeys checks the keys, each of the four finds below locates its key.
  if (!object || !object->hasExactKeys({"serverId", "transport", "identity", "secret"})) {
    invalid();
  }
  if (*object->find("serverId") != node.id() || *object->find("transport") != "sstp") invalid();
  const std::string& identity = *object->find("identity");
  const std::string& secret = *object->find("secret");
  if (!isCredentialText(identity) || !isCredentialText(secret)) invalid();
  std::optional<SSTPPPCredentials> credentials;
  try {
    // Only SSTPPPPError is turned into invalidMaterial; other exceptions pass through.
    credentials.emplace(identity, secret);
  } catch (const SSTPPPPError&) {
    invalid();
  }
  // The deadline is derived from requestedAt, not from `now`, so the time spent reading the reply
  // counts against the 30 s.
  return std::make_shared<SSTPAdmissionMaterial>(node, std::move(*credentials), requestedAt);
}

}  // namespace tesk
