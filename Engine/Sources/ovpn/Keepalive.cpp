/*
 * Works out from three remembered times when a keepalive action is due. check() compares now
 * against each enabled period in priority order, and nextCheck() returns the earliest of their
 * deadlines.
 */
#include "ovpn/Keepalive.hpp"

namespace ovpn {

Keepalive::Keepalive(Periods periods, TimePoint now)
    : periods_(periods), lastSent_(now), lastReceived_(now), lastTraffic_(now) {}

Keepalive::Due Keepalive::check(TimePoint now) const {
  using std::chrono::seconds;
  // When several are due at once the end of the session wins: with inactive 300 and ping 10 both
  // elapsed, check() returns Inactive, not Ping.
  if (periods_.inactive > 0 && now - lastTraffic_ >= seconds(periods_.inactive)) {
    return Due::Inactive;
  }
  if (periods_.pingRestart > 0 && now - lastReceived_ >= seconds(periods_.pingRestart)) {
    return Due::ServerGone;
  }
  if (periods_.ping > 0 && now - lastSent_ >= seconds(periods_.ping)) return Due::Ping;
  return Due::Nothing;
}

std::optional<TimePoint> Keepalive::nextCheck() const {
  using std::chrono::seconds;
  std::optional<TimePoint> next;
  auto consider = [&next](int period, TimePoint since) {
    // A period of 0 or less turns its check off and adds no deadline.
    if (period <= 0) return;
    const TimePoint due = since + seconds(period);
    if (!next || due < *next) next = due;
  };
  consider(periods_.inactive, lastTraffic_);
  consider(periods_.pingRestart, lastReceived_);
  consider(periods_.ping, lastSent_);
  return next;
}

}  // namespace ovpn
