// The machine's network path from rtnetlink, with interface kinds read from sysfs.
#pragma once

#include <memory>
#include <string>

#include "TeskPlatform/network/PathMonitor.hpp"

namespace tesk::platform {

// A path is satisfied when at least one physical interface (Wi-Fi, cellular or wired, see
// kindOf) is up with carrier, holds a global address and has a route of the main table through
// it (the default route or any other, the address's own prefix route included). `kinds` lists
// the kinds of those interfaces. Reports come from a thread of the monitor's own: the current
// path at once, then one report per change of the path (not per netlink message).
class NetlinkPathMonitor final : public PathMonitor {
 public:
  // `sysfsNetRoot` is where interface kinds are read: "/sys/class/net" on the machine; a test
  // presents a tree of its own there (a network namespace has no sysfs of its own).
  explicit NetlinkPathMonitor(std::string sysfsNetRoot = "/sys/class/net");
  ~NetlinkPathMonitor() override;  // cancels

  void start(std::string label, Handler onUpdate) override;
  void cancel() override;

  static PathMonitorFactory factory(std::string sysfsNetRoot = "/sys/class/net");

  // The kind of interface `name` from `sysfsNetRoot`/`name`: wifi when it has "wireless" or
  // "phy80211" or its uevent says DEVTYPE=wlan; cellular for DEVTYPE=wwan; wired for an Ethernet
  // (type 1) interface backed by a device that is neither a bridge, a tun/tap, a bond member
  // master, a VLAN nor a veth; other for the rest (loopback, tunnels, veth, bridges, anything
  // unreadable).
  static InterfaceKind kindOf(const std::string& sysfsNetRoot, const std::string& name);

  // The current path, read by one netlink dump of links, addresses and routes. Throws
  // std::system_error when netlink cannot be read.
  static NetworkPath currentPath(const std::string& sysfsNetRoot);

 private:
  struct Shared;
  std::string sysfsNetRoot_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk::platform
