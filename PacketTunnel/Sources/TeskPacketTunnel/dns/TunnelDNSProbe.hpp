// One DNS probe through the tunnel: a query over UDP or TCP to one resolver, bound to the TUN.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TeskCore/openvpn/OVDNSOutcome.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Sends OVDNSWire's query (over TCP after a 2-byte length) to port `port` of the resolver from a
// socket bound to the tunnel device (SO_BINDTODEVICE), so the answer can only come through the
// tunnel. Outcomes: healthy for a reply whose header passes OVDNSWire's check; noResponse for a
// wrong or missing reply after the query was sent (UDP 2 s, TCP 1.5 s re-armed when the query
// is handed over, never past the check's deadline), for a TCP stream that ends early; otherwise
// inconclusive (no connection, a transport error, the deadline reached, the caller cancelled).
// Never throws. Time comes from the injected clock. Runs on the caller's executor; one run per
// probe.
class TunnelDNSProbe : public std::enable_shared_from_this<TunnelDNSProbe> {
 public:
  static constexpr double udpTimeout = 2;
  static constexpr double tcpTimeout = 1.5;
  static constexpr std::size_t tcpReplyBytes = 14;

  static std::shared_ptr<TunnelDNSProbe> make(Clock& clock, std::string device,
                                              std::string resolver, bool tcp, double deadline,
                                              std::uint16_t port = 53);

  Async<OVDNSOutcome> run();

  struct State;

 private:
  explicit TunnelDNSProbe(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tesk
