// The kernel's addresses, links and routes as the tunnel network layer changes them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"

namespace tesk::platform {

// The route the kernel picks for a destination: its gateway (empty when on-link) and device.
struct RoutePath {
  std::string gateway;
  int interfaceIndex = 0;

  friend bool operator==(const RoutePath&, const RoutePath&) = default;
};

// One route of ours in the main table. Unicast routes leave through `interfaceIndex` (via
// `gateway` when set); unreachable routes have neither.
struct TunnelRoute {
  enum class Kind { unicast, unreachable };
  IPPrefix destination;  // canonical text, masked
  Kind kind = Kind::unicast;
  std::string gateway;
  int interfaceIndex = 0;

  friend bool operator==(const TunnelRoute&, const TunnelRoute&) = default;
};

// What removing one of our routes found.
enum class RouteRemoval {
  removed,   // ours was there and is deleted
  gone,      // nothing of ours was there (someone deleted it, or its device went)
  replaced,  // another route holds our place (same destination and metric): it stays theirs
};

// Every call throws std::system_error carrying the kernel's errno.
class RouteTable {
 public:
  virtual ~RouteTable() = default;

  virtual void setMtu(int interfaceIndex, int mtu) = 0;
  // IPv6 addresses without duplicate address detection, so they are usable at once.
  virtual void addAddress(int interfaceIndex, const IPPrefix& address) = 0;
  // False when already gone (address or device).
  virtual bool removeAddress(int interfaceIndex, const IPPrefix& address) = 0;
  virtual void setUp(int interfaceIndex) = 0;
  // The kernel's choice for `address` right now; none when it has no route (ENETUNREACH,
  // EHOSTUNREACH) or the route is no unicast one.
  virtual std::optional<RoutePath> pathTo(const std::string& address) = 0;
  // False when an equal route (same destination, kind, device and gateway) is there already: it
  // is not ours and stays. A different route holding the destination at the same metric (the
  // kernel's EEXIST whatever the next hop) throws EEXIST: ours is not in, and the caller must
  // not count on it.
  virtual bool addRoute(const TunnelRoute& route) = 0;
  // Deletes the route only when the one present is provably ours: of our table, protocol and
  // metric, of the route's type, device and gateway. Anything else at the destination is left.
  virtual RouteRemoval removeRoute(const TunnelRoute& route) = 0;
  // False on a host whose kernel has no IPv6 (booted with ipv6.disable=1).
  virtual bool hasIPv6() = 0;
  // Deletes every route of the main table that carries our mark (protocol and metric), whoever
  // installed it; returns them. For a restore that has no journal to go by: no other program
  // makes a route so marked.
  virtual std::vector<TunnelRoute> removeMarkedRoutes() = 0;
  // Whether any route of the main table carries our mark; changes nothing.
  virtual bool hasMarkedRoutes() = 0;
  // The name of the TUN device of ours at `interfaceIndex`; none when no link has that index or
  // it is no TUN device of ours (another program's link, TUN or not, is never taken for ours).
  virtual std::optional<std::string> tunnelDeviceName(int interfaceIndex) = 0;
  // The names of the TUN devices of ours in the namespace, each with a live owner (none where
  // the table is no kernel's).
  virtual std::vector<std::string> tunnelDevices() { return {}; }
};

}  // namespace tesk::platform
