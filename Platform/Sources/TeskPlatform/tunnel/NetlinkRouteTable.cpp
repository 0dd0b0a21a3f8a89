#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"

#include <errno.h>

#include <system_error>

namespace tesk::platform {

namespace {
[[noreturn]] void notYet() {
  throw std::system_error(ENOSYS, std::generic_category(), "netlink");
}
}  // namespace

void NetlinkRouteTable::setMtu(int, int) {
  notYet();
}
void NetlinkRouteTable::addAddress(int, const IPPrefix&) {
  notYet();
}
bool NetlinkRouteTable::removeAddress(int, const IPPrefix&) {
  notYet();
}
void NetlinkRouteTable::setUp(int) {
  notYet();
}
std::optional<RoutePath> NetlinkRouteTable::pathTo(const std::string&) {
  notYet();
}
bool NetlinkRouteTable::addRoute(const TunnelRoute&) {
  notYet();
}
bool NetlinkRouteTable::removeRoute(const TunnelRoute&) {
  notYet();
}

}  // namespace tesk::platform
