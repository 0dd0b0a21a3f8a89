#pragma once
// Watches the machine's network path: whether it can reach the network, and over which kinds of
// interface.

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tesk::platform {

// What an interface is, for the policies that compare paths. Tunnels, veth pairs, bridges and
// the loopback interface count as `other` and never make a path usable on their own.
enum class InterfaceKind { wifi, cellular, wiredEthernet, other };

struct NetworkPath {
  // True when at least one physical interface (wifi, cellular, wired) is up with an address and
  // the machine has a route to use it.
  bool satisfied = false;
  // The kinds of the physical interfaces that carry the path (empty when unsatisfied).
  std::set<InterfaceKind> kinds;

  bool uses(InterfaceKind kind) const { return kinds.count(kind) != 0; }
  bool operator==(const NetworkPath&) const = default;
};

// "satisfied [wifi, wired]" style text for logs.
std::string describe(const NetworkPath& path);

// One monitor watches until cancelled. start() reports the current path at once, then once per
// change, on the monitor's own thread named `label` (a thread of its own, never the caller's).
// cancel() is idempotent, may be called from any thread including inside the callback, and no
// report is delivered after it returns (except one already running on the monitor's thread
// when cancel() is called from another thread, which cancel() waits for).
class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  virtual void start(std::string label, Handler onUpdate) = 0;
  virtual void cancel() = 0;
};

// Makes a fresh monitor; the product passes the netlink one, tests a fake.
using PathMonitorFactory = std::function<std::unique_ptr<PathMonitor>()>;

}  // namespace tesk::platform
