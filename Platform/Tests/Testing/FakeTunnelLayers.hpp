// Recording fakes of the tunnel network's three layers (routes, packet filter, resolvers).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"

namespace tesk::testing {

// The layers keep a model of what is installed and log each change to one shared list, e.g.
// "mtu 7 1400", "address+ 7 10.8.0.2/24", "up 7", "filter+", "route+ 0.0.0.0/1 dev 7",
// "route+ 198.51.100.7/32 via 192.0.2.1 dev 2", "route+ ::/1 unreachable", "dns+ 7 10.8.0.1",
// and the same with "-" for removals; the filter's prepare() and releasePrepared() log "filter
// prepare" and "filter release"; the undo without a journal logs "route sweep" and "dns sweep"
// before it removes every route, or every resolver setting, the model holds. Looking for what
// carries our marks (routes, our table, DNS settings of ours) logs nothing: it is any of them in
// the model. failAt(prefix, errno)
// makes the first change whose log line starts with `prefix` throw std::system_error(errno) instead
// (logged as "! line"), and so on for `failTimes` such changes. The layers may be called from two
// threads at once (the leak blocking goes in beside the routes); read the model once apply() or
// remove() has returned.
struct FakeTunnelLayers {
  struct Model {
    std::recursive_mutex mutex;  // held by every change
    std::vector<std::string> log;
    std::set<std::string> installed;  // log lines without their + / - sign
    std::string failPrefix;
    int failErrno = 0;
    int failTimes = 1;       // how many matching changes fail before failPrefix is cleared
    int filterRemovals = 0;  // PacketFilter::remove() calls, each a transaction of its own
    std::set<std::string> preexisting;  // routes present before (addRoute answers false)
    std::set<std::string> replaced;     // routes another program replaced (removeRoute says so)
    bool hostIPv6 = true;               // what hasIPv6() answers
    std::string serverGateway = "192.0.2.1";
    int serverIndex = 2;
    std::map<int, std::string> tunnels = {{7, "teskvpn0"}};  // TUN devices by index
    // TUN devices of ours with a live owner (tunnelDevices()): none, unless a test says so.
    std::vector<std::string> liveTunnels;

    // Logs `line`; throws when it is the scripted failure.
    void change(const std::string& line);
  };

  FakeTunnelLayers();
  // Layers for one LinuxTunnelNetwork; all share `model`.
  platform::LinuxTunnelNetwork::Layers make();

  std::shared_ptr<Model> model;
};

}  // namespace tesk::testing
