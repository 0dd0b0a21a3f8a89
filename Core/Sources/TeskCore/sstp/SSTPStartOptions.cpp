/*
 * Encodes admission material into start options and decodes it on the tunnel side. encode consumes
 * the material, writes its node id, credentials and deadline into a flat JSON envelope stored as
 * secret bytes, and adds the sender's clock readings. decode runs its checks in order, throwing
 * the first failing kind, then either turns the credentials into fresh material or throws an
 * expiry. Every text copy that holds the secret is wiped however its scope ends.
 */
#include "TeskCore/sstp/SSTPStartOptions.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>
#include <utility>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPAdmissionParser.hpp"
#include "TeskCore/sstp/SSTPFlatJSONObject.hpp"
#include "TeskCore/sstp/SSTPScopedWipe.hpp"
#include "TeskCore/sstp/SSTPStartExpiry.hpp"
#include "TeskCore/sstp/SSTPStartOptionsError.hpp"
#include "TeskPlatform/secrets/SecretBytes.hpp"

namespace tesk {

namespace {

// Never returns, so each guard below ends its path there and later lines may rely on the checked
// value.
[[noreturn]] void refuse(SSTPStartOptionsError::Kind kind) {
  throw SSTPStartOptionsError(kind);
}

// With no precision given, to_chars writes the shortest text that reads back to the same double;
// e.g. 0.1 gives "0.1".
std::string shortestText(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) throw std::system_error(std::make_error_code(ec));
  return std::string(buffer, end);
}

// The whole text as strtod reads it in the C locale; none for leading whitespace, nothing read,
// or anything after the number.
std::optional<double> readNumber(const std::string& text) {
  // The C locale is made once and reused, so the decimal point is always '.' whatever the process
  // locale; if it cannot be made, every read is refused.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  if (!cLocale || text.empty()) return std::nullopt;
  // strtod would skip leading whitespace, so it is refused here; " 12" gives none.
  switch (text.front()) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      break;
  }
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, cLocale);
  // The end pointer must reach the terminator; "12abc" stops at 'a' and gives none.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// Null when the key is absent or holds no number; a text "5" under monotonicKey counts as absent,
// which skips the clock check.
const double* numberAt(const SSTPStartOptions::Dictionary& options, std::string_view key) {
  const auto entry = options.find(key);
  return entry == options.end() ? nullptr : std::get_if<double>(&entry->second);
}

}  // namespace

double SSTPStartOptions::wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Async<SSTPStartOptions::Dictionary> SSTPStartOptions::encode(
    std::shared_ptr<SSTPAdmissionMaterial> material) {
  Clocks clocks;  // named: g++ 12 mishandles a braced temporary inside co_await
  co_return co_await encode(std::move(material), std::move(clocks));
}

Async<SSTPStartOptions::Dictionary> SSTPStartOptions::encode(
    std::shared_ptr<SSTPAdmissionMaterial> material, Clocks clocks) {
  // The material is consumed first, so a later failure such as the size check still leaves it
  // consumed.
  const auto consumed = co_await material->consumeForIPC(clocks.monotonic());
  std::string envelope = SSTPFlatJSONObject::write({{"serverId", consumed.node.id()},
                                                    {"identity", consumed.credentials.username()},
                                                    {"secret", consumed.credentials.secret()},
                                                    {"deadline", shortestText(consumed.deadline)}});
  // The envelope holds the secret, so it is wiped on every exit, including the throw below.
  const SSTPScopedWipe wipeEnvelope(envelope);
  if (envelope.size() > maximumPayloadBytes) {
    throw SSTPAdmissionError(SSTPAdmissionError::invalidMaterial);
  }
  Dictionary options;
  options.emplace(std::string(key), Data{platform::SecretBytes(envelope)});
  options.emplace(std::string(monotonicKey), clocks.monotonic());
  options.emplace(std::string(wallKey), clocks.wall());
  co_return options;
}

std::shared_ptr<SSTPAdmissionMaterial> SSTPStartOptions::decode(
    const std::optional<Dictionary>& options, const SSTPNode& node, double now, double wallNow) {
  using Kind = SSTPStartOptionsError::Kind;
  // An empty dictionary counts as missing, like no options at all.
  if (!options || options->empty()) refuse(Kind::missingPayload);
  const auto entry = options->find(key);
  if (entry == options->end()) refuse(Kind::missingPayload);
  const Data* data = std::get_if<Data>(&entry->second);
  if (!data) refuse(Kind::missingPayload);

  // The size is checked before parsing, so an oversized payload is never read.
  if (data->bytes.size() > maximumPayloadBytes) refuse(Kind::invalidEnvelope);
  const auto envelope = SSTPFlatJSONObject::read(data->bytes.view());
  if (!envelope || !envelope->hasExactKeys({"serverId", "identity", "secret", "deadline"})) {
    refuse(Kind::invalidEnvelope);
  }

  if (*envelope->find("serverId") != node.id()) refuse(Kind::wrongNode);

  const std::optional<double> deadline = readNumber(*envelope->find("deadline"));
  // A deadline may lie in the past (handled as expiry below) but at most 30 s ahead: with now 100,
  // deadline 130 passes and 131 is refused.
  if (!deadline || !std::isfinite(*deadline) || !std::isfinite(now) ||
      *deadline - now > maximumLifetime) {
    refuse(Kind::invalidDeadline);
  }

  const double* sentMonotonic = numberAt(*options, monotonicKey);
  const double* sentWall = numberAt(*options, wallKey);
  if (sentMonotonic && sentWall) {
    const double byMonotonic = now - *sentMonotonic;
    const double byWall = wallNow - *sentWall;
    // The negated comparison also refuses NaN; e.g. 2 s passed by the monotonic clock and 8 s by
    // the wall clock differ by 6 and are refused, and exactly 5 is refused too.
    if (!std::isfinite(byMonotonic) || !std::isfinite(byWall) ||
        !(std::abs(byMonotonic - byWall) < clockTolerance)) {
      refuse(Kind::clockDisagreement);
    }
  }

  if (now < *deadline) {
    // The reply is rebuilt with the node's own id and transport "sstp", and the parser is given
    // now as both send and read time.
    std::string reply = SSTPFlatJSONObject::write({{"serverId", node.id()},
                                                   {"transport", "sstp"},
                                                   {"identity", *envelope->find("identity")},
                                                   {"secret", *envelope->find("secret")}});
    const SSTPScopedWipe wipeReply(reply);
    return SSTPAdmissionParser::parse(reply, node, now, now);
  }
  // Here now is at or after the deadline, so the value is not negative; now 112.7 with deadline
  // 100 gives 12, and 5000 s late gives 999.
  const double overdue = std::min(std::trunc(now - *deadline), double(maximumOverdueSeconds));
  throw SSTPStartExpiry(static_cast<int>(overdue));
}

}  // namespace tesk
