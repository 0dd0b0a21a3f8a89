// The application's traffic query to the tunnel service, with its 1.5-second limit.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Sends one provider message to the tunnel service. Returns false when it could not be sent at
// all (then `onReply` is never called); otherwise calls `onReply` once, from any thread, with
// the answer's bytes or none.
using OVProviderMessageSender = std::function<bool(
    const std::string& message, std::function<void(std::optional<std::string>)> onReply)>;

struct OVLocalTrafficRequest {
  // On the main thread (`executor`): sends the traffic request for `attemptID` and returns the
  // decoded snapshot of that attempt. None, never a failure, when the caller is cancelled
  // (before sending or by the time the answer is in), the identifier is no UUID, sending
  // fails, the answer is empty, malformed or for another attempt, or 1.5 s pass without one.
  // The first of answer, send failure and time limit counts; the others are dropped. `clock`
  // must outlive the 1.5 s timer the call leaves behind.
  static Async<std::optional<OVTrafficSnapshot>> fetch(Executor executor, Clock& clock,
                                                       OVProviderMessageSender send,
                                                       std::string attemptID);
};

}  // namespace tesk
