// Installs and removes the network state of one tunnel, and restores it after a crash.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/TunnelNetworkSettings.hpp"

namespace tesk::platform {

// The TUN device a tunnel's settings go around (PacketFlow::deviceName / interfaceIndex). The
// device stays the packet flow's: this layer never opens or closes it.
struct TunnelDevice {
  std::string name;
  int index = 0;

  friend bool operator==(const TunnelDevice&, const TunnelDevice&) = default;
};

// What an undo left in place because it was no longer ours to take away.
struct TunnelUndoReport {
  // Routes of ours ("destination/prefix") that another program replaced: they are its now.
  std::vector<std::string> replacedRoutes;
  // The network namespace (NetworkStateLock::namespaceIdentity) whose live tunnel service owns
  // part of what was to be undone (a journal written there, or resolv.conf written from there):
  // that part is left to it, and so is a journal that names it. Empty otherwise.
  std::string leftToNamespace;
  // A TUN device of ours that is not the caller's own (NetlinkRouteTable::liveTunnelDevices):
  // another process's live tunnel, to which whatever carries our marks belongs; nothing was
  // undone by marks. Empty otherwise.
  std::string leftToTunnel;

  friend bool operator==(const TunnelUndoReport&, const TunnelUndoReport&) = default;
};

// The one facade the tunnel service calls. Calls block (netlink, D-Bus, fsync; well under a
// second) and come from one thread at a time: the service's main thread.
//
// Order of the life of one tunnel: prepare() as its connect begins, open the PacketFlow,
// apply(settings, device), relay, then remove(), then close the flow. At service start-up,
// before the first apply, restoreAtStartup().
class TunnelNetwork {
 public:
  virtual ~TunnelNetwork() = default;

  // Installs, in this order: the restore journal (fsynced before each change), the TUN's MTU,
  // addresses and link up, the pre-tunnel route lookups, the leak-blocking table, the routes
  // (server host route, excluded routes, tunnel routes, unreachable halves for a family without
  // tunnel address), then DNS. All or nothing: a failure undoes the steps done so far and throws
  // TunnelNetworkError naming the failed step and its errno. A second apply before remove()
  // throws TunnelNetworkError(settings, EBUSY) and changes nothing. Before anything else it
  // undoes what an earlier undo left (as restoreAtStartup() does), and goes on once that has
  // succeeded; while it fails it throws that TunnelNetworkError (step `removal`) and installs
  // nothing.
  virtual void apply(const TunnelNetworkSettings& settings, const TunnelDevice& device) = 0;

  // Undoes the last apply in reverse order (DNS, routes, the table, addresses); what is already
  // gone counts as undone. Only routes that are still ours in every respect are deleted: one
  // that another program replaced is left to it and logged. Nothing applied: returns at once.
  // Throws TunnelNetworkError (step `removal`) when something could not be undone; each such
  // part is logged, the journal then keeps exactly those parts, and a later remove() (until
  // one succeeds), the next apply() or restoreAtStartup() tries them again. Either way the
  // apply is over.
  virtual void remove() = 0;

  // Undoes whatever the journal in the state folder says a previous process (or a failed undo)
  // left installed. A journal that could not be read (or whose fields are not of their kind) is
  // set aside, and with none, or none left, what carries our marks is undone without it (our
  // leak-blocking table, routes of our protocol, a resolv.conf we wrote, with what stood before
  // put back from beside its backup). Without a journal the marks are looked up first without a
  // firewall transaction: a clean start runs none and changes nothing. A journal written in
  // another network namespace whose network state is still held there (a live service) is its
  // owner's: it is left as it is and nothing is undone; so is resolv.conf written from there.
  // The report names that namespace, and an apply() refuses then (step `removal`, EBUSY): its
  // journal or resolv.conf would take the live tunnel's place. Throws as remove() does; returns
  // what it left to others.
  virtual TunnelUndoReport restoreAtStartup() = 0;

  // While the last apply is in place: when its leak-blocking table is gone (another program
  // removed it, as a firewall reload or `nft flush ruleset` does), installs it again as the apply
  // did, logs that, and returns true. False when there was nothing to do: nothing applied, or our
  // table in place. Throws TunnelNetworkError (step `packetFilter`, the errno; EPERM when another
  // program's table holds our name) when it cannot be put back; the apply stays in place for
  // remove() either way. Looks without a firewall transaction when the table is there. While an
  // apply is in place, the leak blocking's transaction process for it stands ready (as prepare()
  // readies one), so a put-back does not wait for a process to start; remove() takes or ends it.
  virtual bool reinstallLeakBlocking() = 0;

  // A connect has begun and its apply() will follow once the server has sent the settings:
  // readies now what the apply needs before the settings are known (the leak blocking's
  // transaction process, which forks), so that the apply waits less. Call it before the connect
  // starts threads of its own. The next apply() takes what is ready; dropping the returned
  // handle gives up whatever that apply did not take (a connect that failed before it). Never
  // throws; apply() does the same work itself when nothing could be readied. The handle must
  // not outlive this object.
  [[nodiscard]] virtual std::shared_ptr<void> prepare() = 0;
};

}  // namespace tesk::platform
