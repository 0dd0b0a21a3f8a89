// The envelope that would carry SSTP admission material from the application to the tunnel side,
// bound to one server, valid for at most 30 seconds and refused when the two clocks disagree.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/sstp/SSTPAdmissionMaterial.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"
#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Nothing sends these options yet. They carry a PPP secret: should anything carry them later,
// only the tunnel service's peer-checked socket may, never argv, the environment, a file or a
// log.
struct SSTPStartOptions {
  // Raw bytes in the options, wiped when dropped. Prints redacted.
  struct Data {
    platform::SecretBytes bytes;
    friend bool operator==(const Data&, const Data&) = default;
    TESK_PRINTS_REDACTED(Data, "SSTPStartOptions.Data(redacted)")
  };
  // A value of the options: bytes, a number or a text.
  using Value = std::variant<Data, double, std::string>;
  using Dictionary = std::map<std::string, Value, std::less<>>;

  // The sender's clocks. The wall clock is seconds since 1970.
  struct Clocks {
    std::function<double()> monotonic = OVMonotonicClock::now;
    std::function<double()> wall = wallSeconds;
  };

  // The JSON envelope {"serverId", "identity", "secret", "deadline"}, all strings.
  static constexpr std::string_view key = "tesk.sstp.material.v1";
  // The sender's monotonic and wall clocks when the options were made (numbers).
  static constexpr std::string_view monotonicKey = "tesk.sstp.dispatch.monotonic";
  static constexpr std::string_view wallKey = "tesk.sstp.dispatch.wall";
  static constexpr std::size_t maximumPayloadBytes = 8192;
  // The longest a deadline may lie ahead of the receiver's clock.
  static constexpr double maximumLifetime = 30;
  // The smallest difference between the time passed on the two clocks that refuses the options.
  static constexpr double clockTolerance = 5;
  static constexpr int maximumOverdueSeconds = 999;

  // Takes the material's credentials (consumeForIPC at `clocks.monotonic()`; its failure, e.g.
  // expired, alreadyConsumed or CancellationError, is the result) and returns `key` with the
  // envelope, the deadline written as the shortest text that reads back to the same double;
  // `monotonicKey` and `wallKey` with the clocks read afterwards. An envelope over 8192 bytes
  // throws SSTPAdmissionError(invalidMaterial). The material is consumed whatever follows.
  static Async<Dictionary> encode(std::shared_ptr<SSTPAdmissionMaterial> material, Clocks clocks);
  // The same on the real clocks.
  static Async<Dictionary> encode(std::shared_ptr<SSTPAdmissionMaterial> material);

  // A fresh material for `node` from the options, read at monotonic `now` and wall `wallNow`.
  // Checks in this order, each failing with SSTPStartOptionsError:
  // - missingPayload: no options, no entries, nothing under `key`, or not bytes there;
  // - invalidEnvelope: over 8192 bytes, not a flat object of strings, keys other than exactly
  //   the four;
  // - wrongNode: "serverId" is not the node's id;
  // - invalidDeadline: "deadline" not wholly a number as strtod reads it in the C locale
  //   (leading whitespace refused), not finite, `now` not finite, or more than 30 s after `now`;
  // - clockDisagreement: when both dispatch times are numbers, the time passed by the monotonic
  //   clock and by the wall clock are not both finite or differ by 5 s or more (skipped when
  //   either is absent or not a number).
  // Then, before the deadline, the credentials go through SSTPAdmissionParser as a reply sent and
  // read at `now` (its SSTPAdmissionError(invalidMaterial)), so the new material is valid for
  // 30 s from `now`. At or after the deadline: SSTPStartExpiry with the whole seconds overdue
  // (toward zero, at most 999).
  static std::shared_ptr<SSTPAdmissionMaterial> decode(const std::optional<Dictionary>& options,
                                                       const SSTPNode& node, double now,
                                                       double wallNow);

  // The wall clock in seconds since 1970.
  static double wallSeconds();
};

}  // namespace tesk
