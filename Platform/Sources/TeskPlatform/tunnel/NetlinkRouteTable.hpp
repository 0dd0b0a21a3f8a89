// RouteTable over rtnetlink (libmnl), in the calling thread's network namespace.
#pragma once

#include "TeskPlatform/tunnel/RouteTable.hpp"

namespace tesk::platform {

// One netlink request per call on a socket of its own, answered before the call returns. Our
// routes go to the main table with our own protocol number (`protocol`; earlier versions used
// "static", which a removal still accepts on a TUN device of ours alone) and the family's default
// metric (0 for IPv4, 1024 for IPv6), which every request names; IPv6 addresses carry IFA_F_NODAD.
// A delete is preceded by a dump of the destination, because the kernel's own match is loose (IPv6
// compares no route type, neither family a metric of 0): only a route that is ours in every
// respect is deleted. Callable from any thread; the namespace is that of the thread that calls.
class NetlinkRouteTable final : public RouteTable {
 public:
  // The routing protocol number that marks our routes ("proto 84" in `ip route`).
  static constexpr unsigned char protocol = 84;
  // What the names of our TUN devices begin with (TunPacketFlow's "teskvpn%d"): the kernel adds
  // a number.
  static constexpr const char* devicePrefix = "teskvpn";

  // The TUN devices of ours in the calling thread's network namespace: each is there only while
  // the descriptor that made it is open, so each has a live owner. Throws std::system_error.
  static std::vector<std::string> liveTunnelDevices();

  void setMtu(int interfaceIndex, int mtu) override;
  void addAddress(int interfaceIndex, const IPPrefix& address) override;
  bool removeAddress(int interfaceIndex, const IPPrefix& address) override;
  void setUp(int interfaceIndex) override;
  std::optional<RoutePath> pathTo(const std::string& address) override;
  bool addRoute(const TunnelRoute& route) override;
  RouteRemoval removeRoute(const TunnelRoute& route) override;
  bool hasIPv6() override;
  std::vector<TunnelRoute> removeMarkedRoutes() override;
  bool hasMarkedRoutes() override;
  // Ours only: of our name pattern and flags (see liveTunnelDevices()).
  std::optional<std::string> tunnelDeviceName(int interfaceIndex) override;
  std::vector<std::string> tunnelDevices() override { return liveTunnelDevices(); }

 private:
  // The routes that carry our mark; with `remove`, only those it deleted.
  std::vector<TunnelRoute> markedRoutes(bool remove);
};

}  // namespace tesk::platform
