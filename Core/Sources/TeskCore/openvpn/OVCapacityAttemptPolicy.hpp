// The per-sequence server choice of a capacity-aware connection sequence, and the transient-error
// test.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tesk {

// One per connection sequence: asked `next` before every attempt and told every failure through
// `recordFailure`; the sequence ends when either says so. The first attempt of an ordinary
// sequence goes to the user's server only; a full server unlocks the others. A recovery
// sequence picks among the eligible servers from the start. Times are monotonic-clock seconds.
class OVCapacityAttemptPolicy {
 public:
  static constexpr std::size_t maximumServers = 5;
  static constexpr int maximumOrdinaryAttempts = 2;
  static constexpr double totalSeconds = 30.0;
  static constexpr double attemptSeconds = 15.0;

  // Picks the next server among the remaining eligible ones (in the caller's order); none for
  // none.
  using Chooser = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

  // A uniformly random element from the kernel's random source; none from an empty list.
  static std::optional<std::string> randomChoice(const std::vector<std::string>& remaining);

  // `excluded` ids count as tried; alternatives start unlocked for a recovery.
  OVCapacityAttemptPolicy(std::string selected, std::vector<std::string> eligible,
                          std::set<std::string> excluded, bool recovery, double now,
                          Chooser choose = randomChoice);

  // The next server to try, added to `tried`; none when the sequence is over: time up (30 s from
  // the start), 5 ids tried, 2 ordinary failures, the user's server already tried while the
  // others are locked, or no eligible server left.
  std::optional<std::string> next(double now);

  // Seconds for the next attempt: the smaller of the time left and 15; 0 when none is left or a
  // time is not finite or earlier than the start.
  double budget(double now) const;

  // A full server (OVFailure serverCapacityFull) unlocks the alternatives and returns true.
  // Any other failure counts as ordinary and returns true only for the first ordinary failure
  // after the alternatives were unlocked, when the failure is transient.
  bool recordFailure(std::exception_ptr error);

  // First match decides: an OVAdmissionHTTPError's retry permission; an OVFailure of kind
  // transientTransport or connectionAttemptTimedOut; an HTTPS failure that timed out, found no
  // host, could not connect, lost its connection or found no network. Everything else: false.
  static bool isTransient(std::exception_ptr error);

  const std::set<std::string>& tried() const { return tried_; }
  int ordinaryFailures() const { return ordinaryFailures_; }
  bool alternativesUnlocked() const { return alternativesUnlocked_; }
  const std::string& selected() const { return selected_; }
  const std::vector<std::string>& eligible() const { return eligible_; }
  double startedAt() const { return startedAt_; }

 private:
  std::set<std::string> tried_;
  int ordinaryFailures_ = 0;
  bool alternativesUnlocked_;
  std::string selected_;
  std::vector<std::string> eligible_;
  double startedAt_;
  bool first_ = true;
  Chooser choose_;
};

}  // namespace tesk
