// The stop codes of a tunnel start that the service's network set-up failed, one per cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tesk {

// Codes in the "TeskVPN.OVProvider" domain beside the engine's: the application shows them as
// OVFailure::tunnelFailure, whose text then says what failed. The application classifies them
// as blocks (no automatic retry): each needs the member, or another program, to act first.
// Never renumber.
struct OVNetworkStopCode {
  // Plus the number of the network step that failed, when no cause below fits (5001...5011;
  // the step numbers of the "TeskVPN.TunnelNetwork" error domain).
  static constexpr std::int64_t stepBase = 5000;
  // Another program's route (another VPN's, say) holds a destination the tunnel needs.
  static constexpr std::int64_t foreignRoute = 5101;
  // Another program owns an nftables table named like ours, so ours cannot go in or out.
  static constexpr std::int64_t foreignPacketFilter = 5102;
  // What an earlier run of the service left installed could not be undone yet.
  static constexpr std::int64_t unrestoredNetwork = 5103;
  // Another connection's tunnel on this computer (a service in another network namespace that
  // shares its DNS settings) holds the network settings a start would take.
  static constexpr std::int64_t networkInUseElsewhere = 5104;

  // The Korean sentence that says what failed and what to do; none for any other code.
  static std::optional<std::string> detail(std::int64_t code);
};

}  // namespace tesk
