// The start options the application hands the tunnel service: the admitted material, checked
// again in full on arrival.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// encode() on the application side, decode() once per start in the tunnel service. The service
// trusts nothing in the options: it checks size and time window, matches the whole profile
// against the template, and runs the admission parser again on a reply rebuilt from them, so the
// engine only ever sees material that passed every admission rule twice.
struct OVStartOptions {
  // Raw bytes in the options. Carries the ticket: prints redacted.
  struct Data {
    std::string bytes;
    friend bool operator==(const Data&, const Data&) = default;
    TESK_PRINTS_REDACTED(Data, "OVStartOptions.Data(<redacted>)")
  };
  // A value of the options: raw bytes or text.
  using Value = std::variant<Data, std::string>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  static constexpr std::string_view key = "tesk.ov.material.v1";
  // Added by the application's tunnel client next to `key`; decode() does not read it.
  static constexpr std::string_view attemptIDKey = "attemptID";
  static constexpr std::size_t maximumPayloadBytes = 65536;
  static constexpr double maximumLifetime = 90;

  // The options holding only `key`: the material's five fields as compact JSON. Throws
  // OVFailure(expiredTicket) unless `now` is finite and before the deadline,
  // OVFailure(invalidMaterial) when the payload exceeds 65536 bytes.
  static Dictionary encode(const OVMaterial& material, double now = OVMonotonicClock::now());

  // The material of the options, its deadline exactly as sent. Checks in order, failing with:
  // absent or empty options, no `key`, a non-data value, over 65536 bytes, unreadable JSON
  // (invalidMaterial); a deadline not in (now, now + 90] (expiredTicket); a profile not of the
  // template's exact shape (invalidMaterial); the rebuilt node (unqualifiedServer); the
  // admission parser's own failures; a profile other than the parser's rebuild
  // (invalidMaterial).
  static OVMaterial decode(const std::optional<Dictionary>& options, double now);
};

}  // namespace tesk
