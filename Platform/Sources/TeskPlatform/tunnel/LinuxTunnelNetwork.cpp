#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"

#include <errno.h>

#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"
#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"
#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkPlan.hpp"
#include "TeskPlatform/tunnel/TunnelStateFormat.hpp"
#include "TeskPlatform/tunnel/TunnelStateUndo.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

Log& log() {
  static Log instance("TeskVPN", "tunnel-network");
  return instance;
}

// One try of a look for marks of ours that needs no firewall transaction. A look that fails
// is logged and counts as `ifUnknown`.
template <class LookUp>
bool lookFor(const char* what, bool ifUnknown, LookUp&& lookUp) {
  try {
    return lookUp();
  } catch (const std::system_error& error) {
    log().error("could not look for ", what, " of ours: ", error.what());
    return ifUnknown;
  }
}

int errnoOf(const std::system_error& error) {
  return TunnelStateUndo::errnoOf(error);
}

}  // namespace

std::unique_ptr<LinuxTunnelNetwork> LinuxTunnelNetwork::make(std::filesystem::path stateFolder,
                                                             std::filesystem::path resolvConf,
                                                             std::filesystem::path firewallHelper,
                                                             std::filesystem::path lockFolder) {
  Layers layers;
  layers.routes = std::make_unique<NetlinkRouteTable>();
  layers.filter = std::make_unique<NftablesPacketFilter>(std::move(firewallHelper));
  layers.resolvers =
      std::make_unique<LinuxResolverSetup>(std::move(resolvConf), stateFolder, lockFolder);
  return std::make_unique<LinuxTunnelNetwork>(std::move(stateFolder), std::move(layers),
                                              std::move(lockFolder));
}

LinuxTunnelNetwork::LinuxTunnelNetwork(std::filesystem::path stateFolder, Layers layers,
                                       std::filesystem::path lockFolder)
    : journal_(std::move(stateFolder)),
      layers_(std::move(layers)),
      lockFolder_(std::move(lockFolder)) {}

LinuxTunnelNetwork::~LinuxTunnelNetwork() = default;

void LinuxTunnelNetwork::setStepObserver(std::function<void(TunnelNetworkStep)> observer) {
  observer_ = std::move(observer);
}

void LinuxTunnelNetwork::apply(const TunnelNetworkSettings& settings, const TunnelDevice& device) {
  if (applied_) throw TunnelNetworkError(TunnelNetworkStep::settings, EBUSY);
  TunnelNetworkPlan plan = TunnelNetworkPlan::check(settings, device);
  LeakBlockingPolicy policy = LeakBlockingPolicy::make(settings, device.index);
  // What an earlier undo left (a failed stop, a failed apply's undo, a restore that failed)
  // is undone first: its journal still describes the machine's own state (the resolv.conf
  // backup above all), so ours never goes over it, and while it cannot be undone no start goes
  // on. Throws TunnelNetworkError (step `removal`, the part that is left). A journal that a live
  // service of another namespace wrote in this state folder, or resolv.conf that one wrote, is
  // that service's: ours would take its place, so no start goes on beside it; nor beside another
  // process's live tunnel in this namespace.
  if (const TunnelUndoReport left = undoLeftovers(device.name);
      !left.leftToNamespace.empty() || !left.leftToTunnel.empty()) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, TunnelNetworkError::inUseElsewhere);
  }
  try {
    plan.hostIPv6 = layers_.routes->hasIPv6();
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::serverRoute, errnoOf(error));
  }
  policy.ipv6 = plan.hostIPv6;

  Json::Value state(Json::objectValue);
  // Where it is written: a restore in another namespace that shares the state folder leaves it
  // to this process while it lives.
  try {
    state["namespace"] = NetworkStateLock::namespaceIdentity();
  } catch (const std::system_error& error) {
    log().error("the journal names no network namespace: ", error.what());
  }
  state["device"]["name"] = device.name;
  state["device"]["index"] = device.index;
  state["addresses"] = Json::Value(Json::arrayValue);
  state["routes"] = Json::Value(Json::arrayValue);
  state["packetFilter"] = false;
  state["resolvers"] = Json::Value();

  auto step = [&](TunnelNetworkStep which, auto&& body) {
    try {
      body();
    } catch (const std::system_error& error) {
      throw TunnelNetworkError(which, errnoOf(error));
    }
    if (observer_) observer_(which);
  };

  // The journal names what is about to go in before it goes in, and each write costs two
  // fsyncs: the addresses and the leak blocking are named at once, here (undo passes over what
  // is not there yet). Only the routes wait for the pre-tunnel paths they are made of.
  for (const IPPrefix& address : plan.addresses) {
    state["addresses"].append(TunnelStateFormat::entry(address));
  }
  state["packetFilter"] = true;
  std::future<void> filter;
  try {
    step(TunnelNetworkStep::journal, [&] { journal_.write(state); });
    // The leak blocking needs nothing the steps before the DNS make: it goes in on a thread of
    // its own while this one waits for the kernel's links and routes. Only once the journal
    // names it, so that no journal means no table of ours (start-up then has nothing to undo).
    // It has ended before anything else happens after a failure: the future joins on every way
    // out.
    filter = std::async(std::launch::async, [this, &policy] { layers_.filter->install(policy); });
    step(TunnelNetworkStep::link, [&] { layers_.routes->setMtu(device.index, settings.mtu); });
    step(TunnelNetworkStep::addresses, [&] {
      for (const IPPrefix& address : plan.addresses) {
        layers_.routes->addAddress(device.index, address);
      }
    });
    step(TunnelNetworkStep::linkUp, [&] { layers_.routes->setUp(device.index); });

    RoutePath serverPath;
    std::vector<std::optional<RoutePath>> excludedPaths;
    step(TunnelNetworkStep::serverRoute, [&] {
      auto path = layers_.routes->pathTo(plan.server.text());
      if (!path || path->interfaceIndex == device.index) {
        throw std::system_error(ENETUNREACH, std::generic_category(), "no route to the server");
      }
      serverPath = *path;
      for (const IPPrefix& prefix : plan.excluded) {
        excludedPaths.push_back(layers_.routes->pathTo(prefix.address));
      }
    });

    step(TunnelNetworkStep::routes,
         [&] { installRoutes(state, plan.routes(device, serverPath, excludedPaths)); });

    // DNS only once nothing can leave outside the tunnel.
    step(TunnelNetworkStep::packetFilter, [&] { filter.get(); });

    step(TunnelNetworkStep::resolvers, [&] {
      layers_.resolvers->install(device, settings.resolvers, [&](const Json::Value& record) {
        state["resolvers"] = record;
        journal_.write(state);
      });
    });
  } catch (const TunnelNetworkError& failure) {
    abandonApply(state, filter, failure);
    throw;
  }
  applied_ = std::move(state);
  appliedPolicy_ = std::move(policy);
  standBy();
}

void LinuxTunnelNetwork::standBy() {
  // A put-back that first starts its transaction's process takes that start's time too (the exec
  // and loading libnftables: seconds on a busy machine); one readied now runs it at once. The
  // removal takes it, or it is given up there.
  layers_.filter->prepare();
}

bool LinuxTunnelNetwork::reinstallLeakBlocking() {
  if (!applied_ || !appliedPolicy_) return false;
  try {
    if (layers_.filter->markedTablePresent()) return false;
  } catch (const std::system_error& error) {
    // Installing it again replaces ours, should it be there after all.
    log().error("could not look for our nftables table: ", error.what());
  }
  try {
    layers_.filter->install(*appliedPolicy_);
  } catch (const std::system_error& error) {
    standBy();
    const int number = errnoOf(error);
    TunnelStateUndo::noteForeignTable(number);
    log().error(
        "the leak-blocking table is gone while the tunnel is up and could not be put back: ",
        error.what());
    throw TunnelNetworkError(TunnelNetworkStep::packetFilter, number);
  }
  log().notice(
      "the leak-blocking table was removed while the tunnel is up (another program changed the "
      "firewall): it is put back");
  standBy();
  return true;
}

void LinuxTunnelNetwork::installRoutes(Json::Value& state, const std::vector<TunnelRoute>& routes) {
  for (const TunnelRoute& route : routes) state["routes"].append(TunnelStateFormat::entry(route));
  journal_.write(state);
  Json::Value ours(Json::arrayValue);
  try {
    for (const TunnelRoute& route : routes) {
      // An equal route that was there before stays the machine's; keeping it out of the
      // journal keeps undo from deleting it.
      if (layers_.routes->addRoute(route)) ours.append(TunnelStateFormat::entry(route));
    }
  } catch (...) {
    state["routes"] = ours;  // what undo may delete: only what went in
    throw;
  }
  if (ours.size() != state["routes"].size()) {
    state["routes"] = ours;
    journal_.write(state);
  }
}

void LinuxTunnelNetwork::abandonApply(Json::Value& state, std::future<void>& filter,
                                      const TunnelNetworkError& failure) {
  log().error("tunnel network apply failed at ", nameOf(failure.step()), " errno ",
              failure.errorNumber());
  if (failure.step() == TunnelNetworkStep::packetFilter && failure.errorNumber() == EPERM) {
    // Another program's table holds the name: ours never went in, and theirs is not ours to
    // delete.
    TunnelStateUndo::noteForeignTable(failure.errorNumber());
    state["packetFilter"] = false;
  }
  if (filter.valid()) {
    try {
      filter.get();  // ended before the undo, so it cannot come back after it
    } catch (const std::exception&) {
    }
  }
  try {
    undo(state, LogLevel::info);
    journal_.erase();
  } catch (const std::exception& undoFailure) {
    log().error("undoing a failed apply left state behind for the next restore: ",
                undoFailure.what());
  }
}

std::shared_ptr<void> LinuxTunnelNetwork::prepare() {
  layers_.filter->prepare();
  // Once the apply is in place, what is ready stands by for a put-back (standBy) and goes with
  // the removal.
  return std::shared_ptr<void>(this, [](void* network) {
    auto* self = static_cast<LinuxTunnelNetwork*>(network);
    if (!self->applied_) self->layers_.filter->releasePrepared();
  });
}

void LinuxTunnelNetwork::remove() {
  if (!applied_) {
    // A remove that failed before: what it left is in the journal, tried again here.
    if (removalLeft_) undoLeftovers();
    return;
  }
  // Whatever the outcome, this apply is over: what could not be undone stays in the journal,
  // which a later remove(), the next apply() or restoreAtStartup() undoes first.
  Json::Value state = std::move(*applied_);
  applied_.reset();
  appliedPolicy_.reset();
  removalLeft_ = true;
  // The undo's transaction takes the process standing by; one it did not take goes here.
  struct GiveUp {
    PacketFilter& filter;
    ~GiveUp() { filter.releasePrepared(); }
  } giveUp{*layers_.filter};
  undo(state, LogLevel::info);
  try {
    journal_.erase();
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  removalLeft_ = false;
}

TunnelUndoReport LinuxTunnelNetwork::restoreAtStartup() {
  applied_.reset();
  appliedPolicy_.reset();
  return undoLeftovers();
}

std::optional<std::string> LinuxTunnelNetwork::otherLiveTunnel(const std::string& ownDevice) {
  try {
    for (const std::string& name : layers_.routes->tunnelDevices()) {
      if (name != ownDevice) return name;
    }
  } catch (const std::system_error& error) {
    log().error("could not look for live TUN devices of ours: ", error.what());
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  return std::nullopt;
}

TunnelUndoReport LinuxTunnelNetwork::undoLeftovers(const std::string& ownDevice) {
  TunnelStateJournal::Reading reading;
  try {
    reading = journal_.load();
    if (reading.state &&
        !TunnelStateFormat::readable(*reading.state, [this](const Json::Value& record) {
          return layers_.resolvers->isRecord(record);
        })) {
      // A field of the wrong kind: as unreadable as a damaged file, and as little to go by.
      journal_.setAside("a field of the wrong kind");
      reading = {std::nullopt, true};
    }
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  std::optional<Json::Value> state = std::move(reading.state);
  if (state) {
    if (auto owner = liveOwnerElsewhere(*state)) {
      log().notice("the journal was written in network namespace ", *owner,
                   ", whose network state is still held there (a live tunnel service): it is "
                   "left to that service, and nothing is undone");
      TunnelUndoReport report;
      report.leftToNamespace = std::move(*owner);
      return report;
    }
  }
  if (!state) {
    // Marks name no owner: while another process's TUN device of ours lives, they are its
    // tunnel's (a second serving process, whose lock file this one could not see).
    if (auto tunnel = otherLiveTunnel(ownDevice)) {
      log().notice("the TUN device ", *tunnel, " of another process's live tunnel is here: ",
                   "what carries our marks is left to it, and nothing is undone");
      TunnelUndoReport report;
      report.leftToTunnel = std::move(*tunnel);
      return report;
    }
    state = markedState(reading.setAside);
  }
  if (!state) {
    removalLeft_ = false;
    return {};
  }
  log().notice("undoing the network state an earlier run left installed");
  TunnelUndoReport report = undo(*state);
  // A journal names what went in, but one that names less (or other) than what is there must not
  // end the restore with ours still in place: what still carries our marks goes too, and what
  // cannot go fails the restore.
  sweepMarked(report, ownDevice);
  // DNS settings left to another namespace's live tunnel stay named, to be put back once it is
  // gone: their record describes the member's own file, which its backup holds.
  const bool recordLeft = std::as_const(*state)["resolvers"].isObject();
  try {
    if (recordLeft) {
      journal_.write(*state);
    } else {
      journal_.erase();
    }
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  removalLeft_ = false;
  if (report.leftToNamespace.empty()) {
    log().notice("the network state an earlier run left is undone");
  } else {
    log().notice(
        "the network state an earlier run left is undone, but for what the live tunnel "
        "of network namespace ",
        report.leftToNamespace, " holds");
  }
  return report;
}

void LinuxTunnelNetwork::sweepMarked(TunnelUndoReport& report, const std::string& ownDevice) {
  if (auto tunnel = otherLiveTunnel(ownDevice)) {
    log().notice("the TUN device ", *tunnel, " of another process's live tunnel is here: ",
                 "what still carries our marks is left to it");
    report.leftToTunnel = std::move(*tunnel);
    return;
  }
  // Each look is made without a firewall transaction; one that fails counts as nothing found
  // (the undo before it said what it could not do).
  auto look = [](const char* what, auto&& lookUp) { return lookFor(what, false, lookUp); };
  // What of ours is still in place, by kind; the table's look also says whether undo has one.
  struct Left {
    bool routes = false;
    bool resolvers = false;
    bool table = false;
    std::string names() const {
      std::string text;
      for (const auto& [there, name] : {std::pair{routes, "routes"},
                                        {resolvers, "DNS settings"},
                                        {table, "the leak-blocking table"}}) {
        if (there) text += (text.empty() ? "" : ", ") + std::string(name);
      }
      return text;
    }
  };
  // resolv.conf that another namespace's live tunnel wrote is that tunnel's, not a leftover.
  auto left = [&] {
    return Left{look("routes", [&] { return layers_.routes->hasMarkedRoutes(); }),
                report.leftToNamespace.empty() &&
                    look("DNS settings", [&] { return layers_.resolvers->hasUnrecorded(); }),
                look("our nftables table", [&] { return layers_.filter->markedTablePresent(); })};
  };
  const Left found = left();
  if (found.names().empty()) return;
  log().error("the journal did not name everything of ours; undoing what carries our marks");
  Json::Value state(Json::objectValue);
  state["unrecorded"] = true;
  state["marksOnly"] = true;
  state["packetFilter"] = found.table;
  if (std::string swept = undo(state).leftToNamespace;
      !swept.empty() && report.leftToNamespace.empty()) {
    report.leftToNamespace = std::move(swept);
  }
  const std::string names = left().names();
  if (names.empty()) return;
  log().error("the restore left ", names, " of ours in place");
  journal_.write(state);  // the next restore looks for them again
  throw TunnelNetworkError(TunnelNetworkStep::removal, EBUSY);
}

std::optional<Json::Value> LinuxTunnelNetwork::markedState(bool journalSetAside) {
  bool table = true;
  if (journalSetAside) {
    // It may have described anything: our table is looked for by its own transaction.
    log().notice("undoing what carries our marks: the journal was set aside");
  } else {
    // No journal: a clean start, or one that was lost (deleted by hand, a cleaned state folder)
    // while our state was installed. Each mark is looked up without a firewall transaction, so
    // a clean start runs none; one that cannot be looked up counts as found, and its undo then
    // says whether it can be done.
    auto found = [](const char* what, auto&& lookUp) { return lookFor(what, true, lookUp); };
    const bool routes = found("routes", [&] { return layers_.routes->hasMarkedRoutes(); });
    const bool resolvers =
        found("DNS settings", [&] { return layers_.resolvers->hasUnrecorded(); });
    try {
      table = layers_.filter->markedTablePresent();
    } catch (const std::system_error& error) {
      // Then the table is looked for by a transaction, only when another mark says that our
      // state was installed.
      log().error("could not look for our nftables table without a transaction: ", error.what());
      table = routes || resolvers;
    }
    if (!routes && !resolvers && !table) return std::nullopt;
    log().notice("undoing what carries our marks: there is no journal");
  }
  // Until that has succeeded, a journal of our own version says so. "marksOnly": nothing here is
  // recorded, so only a table with our mark is ours (the earlier release's unmarked table is
  // ours only when a journal of that time names it).
  Json::Value state(Json::objectValue);
  state["unrecorded"] = true;
  state["marksOnly"] = true;
  state["packetFilter"] = table;
  return state;
}

std::optional<std::string> LinuxTunnelNetwork::liveOwnerElsewhere(const Json::Value& state) const {
  const Json::Value& written = state["namespace"];
  // An earlier release's journal names no namespace.
  const std::string writer = written.isString() ? written.asString() : "(not named)";
  try {
    if (written.isString() &&
        NetworkStateLock::heldInAnotherNamespace(written.asString(), lockFolder_)) {
      return writer;
    }
    // The resolv.conf it names, as written and held by the tunnel that wrote it, says the same
    // where that namespace's lock cannot be seen (another /run) or its file was removed.
    if (const Json::Value& resolvers = state["resolvers"];
        resolvers.isObject() && layers_.resolvers->heldByLiveTunnel(resolvers)) {
      return writer;
    }
  } catch (const std::system_error& error) {
    log().error("could not tell whether the journal's network namespace ", writer,
                " is still held: ", error.what());
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  return std::nullopt;
}

TunnelUndoReport LinuxTunnelNetwork::undo(Json::Value& state, LogLevel removals) {
  TunnelStateUndo undo(*layers_.routes, *layers_.filter, *layers_.resolvers, removals);
  TunnelUndoReport report = undo.run(state);
  if (undo.firstError() != 0) {
    try {
      journal_.write(state);
    } catch (const std::system_error& error) {
      log().error("journal not updated after a failed undo: ", error.what());
    }
    throw TunnelNetworkError(TunnelNetworkStep::removal, undo.firstError(), undo.firstPart());
  }
  return report;
}

}  // namespace tesk::platform
