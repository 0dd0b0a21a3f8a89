// Keepalive and inactivity of a connected session: when to ping, when the
// server is gone, when the tunnel has been idle too long. I/O-free.
#pragma once

#include <optional>

#include "ovpn/ReliableLayer.hpp"

namespace ovpn {

// Times come in from the caller (a real or a virtual clock). Periods are the
// pushed values in seconds; 0 turns that check off.
class Keepalive {
 public:
  struct Periods {
    int ping = 0;         // send a ping when nothing was sent for this long
    int pingRestart = 0;  // the server is gone when nothing came for this long
    int inactive = 0;     // end when no tunnel traffic either way for this long
  };
  enum class Due { Nothing, Ping, ServerGone, Inactive };

  Keepalive(Periods periods, TimePoint now);

  void sent(TimePoint now) { lastSent_ = now; }
  void received(TimePoint now) { lastReceived_ = now; }
  void traffic(TimePoint now) { lastTraffic_ = now; }

  // What is due now, the session's end first: Inactive, then ServerGone, then Ping.
  Due check(TimePoint now) const;
  // The earliest time check() may find something due, as things stand (traffic only moves it
  // later); nullopt with every check off.
  std::optional<TimePoint> nextCheck() const;
  const Periods& periods() const { return periods_; }

 private:
  Periods periods_;
  TimePoint lastSent_, lastReceived_, lastTraffic_;
};

}  // namespace ovpn
