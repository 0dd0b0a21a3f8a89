// The tunnel network facade over the Linux layers: rtnetlink, nftables, DNS and the journal.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/PacketFilter.hpp"
#include "TeskPlatform/tunnel/ResolverSetup.hpp"
#include "TeskPlatform/tunnel/RouteTable.hpp"
#include "TeskPlatform/tunnel/TunnelNetwork.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"
#include "TeskPlatform/tunnel/TunnelStateJournal.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

// See TunnelNetwork for the contract. The journal is written before each change; remove() and
// restoreAtStartup() undo from it, so a process killed at any point leaves nothing that the
// next start-up cannot undo. Without a journal (lost, or set aside as unreadable) the start-up
// undoes what carries our marks, and so does it after a journal that did not name all of it.
// Addresses go only from our own TUN device, known by its name and index. Nothing is undone by
// marks while a TUN device of ours other than the one being applied lives in the namespace: the
// marks are then that tunnel's (another serving process that no lock file showed), and a start
// is refused beside it.
class LinuxTunnelNetwork final : public TunnelNetwork {
 public:
  struct Layers {
    std::unique_ptr<RouteTable> routes;
    std::unique_ptr<PacketFilter> filter;
    std::unique_ptr<ResolverSetup> resolvers;
  };

  // The real layers: rtnetlink, nftables, systemd-resolved or `resolvConf` (the machine's
  // "/etc/resolv.conf"). `stateFolder` must exist and be root's alone. `firewallHelper`: the
  // nftables helper executable, empty for the one installed beside this process's.
  // `lockFolder`: where the network namespaces' locks are (NetworkStateLock).
  static std::unique_ptr<LinuxTunnelNetwork> make(
      std::filesystem::path stateFolder, std::filesystem::path resolvConf = "/etc/resolv.conf",
      std::filesystem::path firewallHelper = {},
      std::filesystem::path lockFolder = NetworkStateLock::runFolder);

  // The journal names the network namespace it is written in; one of another namespace whose
  // lock in `lockFolder` is held is left to its owner.
  LinuxTunnelNetwork(std::filesystem::path stateFolder, Layers layers,
                     std::filesystem::path lockFolder = NetworkStateLock::runFolder);
  ~LinuxTunnelNetwork() override;

  void apply(const TunnelNetworkSettings& settings, const TunnelDevice& device) override;
  void remove() override;
  TunnelUndoReport restoreAtStartup() override;
  bool reinstallLeakBlocking() override;
  std::shared_ptr<void> prepare() override;

  // Called after each apply step has completed (tests stop the process there).
  void setStepObserver(std::function<void(TunnelNetworkStep)> observer);

 private:
  // Names `routes` in the journal, then adds them; `state` then names only those that went in.
  void installRoutes(Json::Value& state, const std::vector<TunnelRoute>& routes);
  // After a failed apply step: waits for the leak blocking's thread (`filter`), then undoes
  // what `state` names and erases the journal; what cannot be undone stays journalled.
  void abandonApply(Json::Value& state, std::future<void>& filter,
                    const TunnelNetworkError& failure);
  // Undoes what `state` names, leaving in it what could not be undone; when something could not
  // be, writes that to the journal and throws TunnelNetworkError (step `removal`). Each thing
  // removed is logged at `removals`: this run's own state at info, an earlier run's at notice.
  TunnelUndoReport undo(Json::Value& state, LogLevel removals = LogLevel::notice);
  // Readies the firewall's next transaction while an apply is in place (a put-back's).
  void standBy();
  // Undoes what the journal names (or, without one, what carries our marks) and erases it.
  // `ownDevice`: this process's own TUN device, when it has one; any other of ours keeps the
  // marks from being undone (TunnelUndoReport::leftToTunnel).
  TunnelUndoReport undoLeftovers(const std::string& ownDevice = {});
  // After an undo that reported `report`: removes what still carries our marks (but for DNS
  // settings left to another namespace's live tunnel, and all of it while another TUN device of
  // ours than `ownDevice` lives); throws TunnelNetworkError (step `removal`) when some of it
  // stays, leaving a journal that says so.
  void sweepMarked(TunnelUndoReport& report, const std::string& ownDevice);
  // The first TUN device of ours in the namespace other than `ownDevice`; throws
  // TunnelNetworkError (step `removal`) when the devices cannot be listed.
  std::optional<std::string> otherLiveTunnel(const std::string& ownDevice);
  // The state to undo when no journal says what is installed; none when nothing is.
  std::optional<Json::Value> markedState(bool journalSetAside);
  // The namespace that wrote `state`, when it is another one whose lock is held; throws
  // TunnelNetworkError (step `removal`) when that cannot be told.
  std::optional<std::string> liveOwnerElsewhere(const Json::Value& state) const;

  TunnelStateJournal journal_;
  Layers layers_;
  std::filesystem::path lockFolder_;
  std::optional<Json::Value> applied_;
  std::optional<LeakBlockingPolicy> appliedPolicy_;  // the leak blocking of `applied_`
  bool removalLeft_ = false;  // a remove() failed, and the journal holds what it left
  std::function<void(TunnelNetworkStep)> observer_;
};

}  // namespace tesk::platform
