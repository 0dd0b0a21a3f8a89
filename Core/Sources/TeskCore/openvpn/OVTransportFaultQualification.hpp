// The transport-fault qualification message: asks a tunnel to drop its transport, for tests of
// recovery. Nothing in the product sends or answers it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tesk {

struct OVTransportFaultQualification {
  // {"schema":1,"operation":"qualification-tcp-loss","attemptID":...}; none when `attemptID`
  // is no UUID text.
  static std::optional<std::string> request(std::string_view attemptID);

  // The attempt a message asks for, unchanged, or none unless it is at most 256 bytes, an
  // object with exactly the three keys, "schema" an integer token equal to 1 (not true, 1.0 or
  // "1"), "operation" "qualification-tcp-loss" and "attemptID" UUID text.
  static std::optional<std::string> requestedAttempt(std::string_view message);
};

}  // namespace tesk
