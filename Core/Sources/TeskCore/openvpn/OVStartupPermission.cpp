/*
 * Runs the permission probe and the approval as coroutines that move the published state through
 * checking to their outcome; each entry guard reads the state alone, so overlapping calls see
 * checking and return.
 */
#include "TeskCore/openvpn/OVStartupPermission.hpp"

#include <ostream>

namespace tesk {

Async<void> OVStartupPermission::check(Probe probe, bool retry) {
  // The locked self pins the object across suspensions when a shared_ptr owns it; otherwise self
  // is empty and nothing is pinned.
  auto self = weak_from_this().lock();
  if (state.value() != State::idle && !(retry && state.value() == State::failed)) co_return;
  state = State::checking;
  // outcome reaches state only after the await, so state stays checking for the whole probe.
  State outcome = State::failed;
  try {
    outcome = co_await probe() ? State::ready : State::needsApproval;
  } catch (...) {
    outcome = State::failed;  // the error itself is not shown
  }
  state = outcome;
}

Async<void> OVStartupPermission::approve(Approval action) {
  auto self = weak_from_this().lock();
  if (state.value() != State::needsApproval) co_return;
  state = State::checking;
  State outcome = State::needsApproval;
  try {
    co_await action();
    outcome = State::ready;
  } catch (...) {
    outcome = State::needsApproval;
  }
  state = outcome;
}

const char* name(OVStartupPermission::State state) noexcept {
  switch (state) {
    case OVStartupPermission::State::idle:
      return "idle";
    case OVStartupPermission::State::checking:
      return "checking";
    case OVStartupPermission::State::needsApproval:
      return "needsApproval";
    case OVStartupPermission::State::ready:
      return "ready";
    case OVStartupPermission::State::failed:
      return "failed";
  }
  return "failed";
}

std::ostream& operator<<(std::ostream& os, OVStartupPermission::State state) {
  return os << name(state);
}

}  // namespace tesk
