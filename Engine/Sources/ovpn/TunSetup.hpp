// The tunnel-builder call sequence for a pushed configuration.
#pragma once

#include <string>

#include "ovpn/DataChannel.hpp"
#include "ovpn/PushOptions.hpp"
#include "ovpn/TcpFramer.hpp"
#include "ovpn/TunBuilderBase.hpp"

namespace ovpn {

// The largest IP packet one data packet carries over the TCP framing.
constexpr std::size_t kMaxTunMtu =
    TcpFramer::kMaxPacket - DataChannel::kHeaderSize - DataChannel::kTagSize;

struct TunSetupResult {
  enum class Kind { Established, Refused, EstablishFailed };
  Kind kind = Kind::Refused;
  int descriptor = -1;
  std::string info;  // which call refused
  int mtu = 0;       // the MTU given to the builder
  bool mtuClamped = false;
};

// new; the default route metric when pushed; addresses (IPv4, then IPv6);
// routes and excluded routes in push order; reroute_gw when redirect-gateway
// was pushed (IPv6 only with an IPv6 address); DNS options when DNS was pushed;
// then, each when pushed: local DNS not allowed, IPv6 not allowed, proxy
// bypasses, proxy auto-configuration URL, HTTP and HTTPS proxies, WINS
// servers; remote address, layer 3, MTU
// (pushed tun-mtu or 1500, clamped to kMaxTunMtu), session name; establish. Stops at the first
// refusal (a builder that is stopping refuses, which ends the sequence).
TunSetupResult runTunSetup(TunBuilderBase& builder, const PushOptions& options,
                           const std::string& remoteAddress, bool remoteIpv6,
                           const std::string& sessionName);

}  // namespace ovpn
