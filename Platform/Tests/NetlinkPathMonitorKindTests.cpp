// Interface kinds as the path monitor reads them from a sysfs tree.
#include <gtest/gtest.h>

#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "Testing/FakeSysfsTree.hpp"

namespace tesk::platform {
namespace {

TEST(NetlinkPathMonitorKinds, FromSysfs) {
  testing::FakeSysfsTree tree;
  tree.addInterface("wlp2s0", 1, "wlan", true, {"wireless", "phy80211"});
  // wlan1 has an empty third argument and only "phy80211" as an extra entry, yet it is still
  // expected to be wifi like wlp2s0.
  tree.addInterface("wlan1", 1, "", true, {"phy80211"});
  tree.addInterface("wwan0", 65534, "wwan", true);
  // enp3s0 and veth7 differ only in the boolean argument, and only enp3s0 is expected to be wired
  // Ethernet; dummy0 repeats veth7's fields.
  tree.addInterface("enp3s0", 1, "", true);
  tree.addInterface("veth7", 1, "", false);
  tree.addInterface("dummy0", 1, "", false);
  tree.addInterface("br0", 1, "bridge", false, {"bridge"});
  // tap0 has enp3s0's fields plus "tun_flags", which is enough to make it expected as other.
  tree.addInterface("tap0", 1, "", true, {"tun_flags"});
  tree.addInterface("tun0", 65534, "", false, {"tun_flags"});
  tree.addInterface("lo", 772, "", false);
  tree.addInterface("eth0.5", 1, "vlan", false);
  tree.addInterface("bond0", 1, "bond", false, {"bonding"});

  // Names missing from the tree, an empty name and names with ".." path parts must all give other
  // rather than fail.
  const std::pair<const char*, InterfaceKind> expected[] = {
      {"wlp2s0", InterfaceKind::wifi},     {"wlan1", InterfaceKind::wifi},
      {"wwan0", InterfaceKind::cellular},  {"enp3s0", InterfaceKind::wiredEthernet},
      {"veth7", InterfaceKind::other},     {"dummy0", InterfaceKind::other},
      {"br0", InterfaceKind::other},       {"tap0", InterfaceKind::other},
      {"tun0", InterfaceKind::other},      {"lo", InterfaceKind::other},
      {"eth0.5", InterfaceKind::other},    {"bond0", InterfaceKind::other},
      {"missing0", InterfaceKind::other},  {"..", InterfaceKind::other},
      {"../../etc", InterfaceKind::other}, {"", InterfaceKind::other},
  };
  for (const auto& [name, kind] : expected) {
    // The streamed name tells which row of the table failed.
    EXPECT_EQ(NetlinkPathMonitor::kindOf(tree.root(), name), kind) << name;
  }
}

}  // namespace
}  // namespace tesk::platform
