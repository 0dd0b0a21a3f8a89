// A failure of the tunnel network layer: the step that failed and the system's error number.
#pragma once

#include <errno.h>

#include <optional>
#include <string>

#include "TeskSupport/PlatformError.hpp"

namespace tesk::platform {

// The steps of installing, removing and restoring a tunnel's network state, in apply order.
// The numbers are the error codes in the "TeskVPN.TunnelNetwork" domain; never renumber.
enum class TunnelNetworkStep {
  settings = 1,      // a text of TunnelNetworkSettings is no valid address or prefix
  device = 2,        // opening or reading the TUN device
  journal = 3,       // writing the restore journal to the state folder
  link = 4,          // the TUN's MTU
  addresses = 5,     // the TUN's addresses
  linkUp = 6,        // setting the TUN up
  serverRoute = 7,   // finding the pre-tunnel route to the server and excluded prefixes
  packetFilter = 8,  // the leak-blocking table
  routes = 9,        // the host route, excluded routes, tunnel routes, unreachable halves
  resolvers = 10,    // DNS (systemd-resolved link settings or resolv.conf)
  removal = 11,      // undoing the state
};

const char* nameOf(TunnelNetworkStep step);

// Thrown by every tunnel network operation. A PlatformError in the domain
// "TeskVPN.TunnelNetwork" whose code is the step; its underlying error is ("POSIX", errno).
class TunnelNetworkError : public PlatformError {
 public:
  static constexpr const char* domainName = "TeskVPN.TunnelNetwork";
  // The errno of an apply refused (step `removal`) because another process's live tunnel owns
  // the network state it would take (a journal, or resolv.conf): nothing failed, and nothing
  // here mends it while that tunnel lives. No undo reports this errno.
  static constexpr int inUseElsewhere = EUSERS;
  bool inUseElsewhereRefusal() const noexcept {
    return step_ == TunnelNetworkStep::removal && errorNumber_ == inUseElsewhere;
  }

  // `part`: for a failed undo (step `removal`), what could not be undone first (`addresses`,
  // `packetFilter`, `routes`, `resolvers`); the step itself when not given.
  TunnelNetworkError(TunnelNetworkStep step, int errorNumber,
                     std::optional<TunnelNetworkStep> part = std::nullopt);

  TunnelNetworkStep step() const noexcept { return step_; }
  int errorNumber() const noexcept { return errorNumber_; }
  TunnelNetworkStep part() const noexcept { return part_; }

 private:
  TunnelNetworkStep step_;
  int errorNumber_;
  TunnelNetworkStep part_;
};

}  // namespace tesk::platform
