/*
 * Decides which server to try next during one capacity-limited connection sequence. Before a
 * serverCapacityFull failure, only the service's selected server is tried, once. After one, the
 * chooser picks among eligible servers not yet tried. next enforces the total time, the server
 * count and the ordinary-failure count; budget gives the per-attempt time. recordFailure updates
 * the unlock flag and failure count that next reads.
 */
#include "TeskCore/openvpn/OVCapacityAttemptPolicy.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

// Draws the index from crypto::fillRandom; an empty list yields nothing.
std::optional<std::string> OVCapacityAttemptPolicy::randomChoice(
    const std::vector<std::string>& remaining) {
  if (remaining.empty()) return std::nullopt;
  // Rejection sampling keeps the pick uniform for any list length.
  const std::uint64_t count = remaining.size();
  // Example: for 3 servers UINT64_MAX % 3 is 0, so only UINT64_MAX itself is redrawn; every other
  // draw maps evenly onto the 3 indices.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % count;
  std::uint64_t value = 0;
  do {
    crypto::fillRandom({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  } while (value >= limit);
  return remaining[value % count];
}

OVCapacityAttemptPolicy::OVCapacityAttemptPolicy(std::string selected,
                                                 std::vector<std::string> eligible,
                                                 std::set<std::string> excluded, bool recovery,
                                                 double now, Chooser choose)
    : tried_(std::move(excluded)),
      alternativesUnlocked_(recovery),
      selected_(std::move(selected)),
      eligible_(std::move(eligible)),
      startedAt_(now),
      choose_(std::move(choose)) {}

std::optional<std::string> OVCapacityAttemptPolicy::next(double now) {
  // A non-finite time or a clock earlier than the start ends the sequence.
  if (!std::isfinite(now) || !std::isfinite(startedAt_) || now < startedAt_) return std::nullopt;
  // Written as a negation so that a NaN result also ends it.
  if (!(startedAt_ + totalSeconds - now > 0)) return std::nullopt;
  // Excluded ids passed to the constructor count toward maximumServers.
  if (tried_.size() >= maximumServers || ordinaryFailures_ >= maximumOrdinaryAttempts) {
    return std::nullopt;
  }

  std::vector<std::string> remaining;
  for (const std::string& id : eligible_) {
    if (!tried_.contains(id)) remaining.push_back(id);
  }

  std::optional<std::string> candidate;
  if (!alternativesUnlocked_) {
    // Without capacity unlock the selected server is offered only on the first call.
    if (!first_) return std::nullopt;
    first_ = false;
    candidate = selected_;
  } else {
    first_ = false;
    // An empty chooser, or one returning nothing, ends the sequence.
    candidate = choose_ ? choose_(remaining) : std::nullopt;
    if (!candidate) return std::nullopt;
  }

  // Any pick must still be eligible and untried; a selected server that is excluded or not
  // eligible ends the sequence.
  if (std::find(remaining.begin(), remaining.end(), *candidate) == remaining.end()) {
    return std::nullopt;
  }
  tried_.insert(*candidate);
  return candidate;
}

double OVCapacityAttemptPolicy::budget(double now) const {
  if (!std::isfinite(now) || !std::isfinite(startedAt_) || now < startedAt_) return 0;
  // Example: if 5 seconds remain overall, the budget is the smaller of 5 and attemptSeconds; once
  // the total time has passed it is 0.
  const double left = std::min(startedAt_ + totalSeconds - now, attemptSeconds);
  return left >= 0 ? left : 0;
}

// Capacity-full unlocks the alternatives and asks for another attempt without counting as an
// ordinary failure. Any other error, including a null one, is counted, and it asks for a retry
// only when it is the first ordinary failure after unlocking and is transient.
bool OVCapacityAttemptPolicy::recordFailure(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    if (failure.kind() == OVFailure::Kind::serverCapacityFull) {
      alternativesUnlocked_ = true;
      return true;
    }
  } catch (...) {
  }
  ++ordinaryFailures_;
  return alternativesUnlocked_ && ordinaryFailures_ == 1 && isTransient(error);
}

// Decides from the concrete exception type; a null error or any unlisted type is not transient.
bool OVCapacityAttemptPolicy::isTransient(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OVAdmissionHTTPError& refusal) {
    return refusal.permitsRetry();
  } catch (const OVFailure& failure) {
    return failure.kind() == OVFailure::Kind::transientTransport ||
           failure.kind() == OVFailure::Kind::connectionAttemptTimedOut;
  } catch (const platform::HttpError& failure) {
    using Kind = platform::HttpError::Kind;
    switch (failure.kind()) {
      case Kind::timedOut:
      case Kind::cannotFindHost:  // also the failed DNS lookup
      case Kind::cannotConnectToHost:
      case Kind::networkConnectionLost:
      case Kind::notConnectedToInternet:
        return true;
      default:
        return false;
    }
  } catch (...) {
    return false;
  }
}

}  // namespace tesk
