#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"

#include <errno.h>

#include <algorithm>
#include <future>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "TeskPlatform/tunnel/IPAddress.hpp"
#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"
#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"
#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

Log& log() {
  static Log instance("TeskVPN", "tunnel-network");
  return instance;
}

// Settings checked and in canonical form.
struct Plan {
  IPAddress server;
  std::vector<IPPrefix> addresses;
  std::vector<IPPrefix> included;  // masked, canonical
  std::vector<IPPrefix> excluded;  // masked, canonical
  bool ipv4 = false;
  bool ipv6 = false;
  bool hostIPv6 = true;  // false: the kernel has no IPv6, so there is no IPv6 to hold back
};

[[noreturn]] void invalid() {
  throw TunnelNetworkError(TunnelNetworkStep::settings, EINVAL);
}

IPPrefix canonical(const IPPrefix& prefix, bool mask) {
  const auto address = IPAddress::parse(prefix.address);
  if (!address || prefix.prefixLength < 0 || prefix.prefixLength > address->maxPrefix()) {
    invalid();
  }
  return {(mask ? address->masked(prefix.prefixLength) : *address).text(), prefix.prefixLength};
}

bool isIPv4(const std::string& text) {
  return text.find(':') == std::string::npos;
}

Plan check(const TunnelNetworkSettings& settings, const TunnelDevice& device) {
  Plan plan;
  const auto server = IPAddress::parse(settings.serverAddress);
  if (!server || device.index <= 0 || settings.mtu <= 0 || settings.addresses.empty()) invalid();
  plan.server = *server;
  for (const IPPrefix& address : settings.addresses) {
    plan.addresses.push_back(canonical(address, false));
    (isIPv4(plan.addresses.back().address) ? plan.ipv4 : plan.ipv6) = true;
  }
  auto familyPresent = [&](const std::string& text) {
    return isIPv4(text) ? plan.ipv4 : plan.ipv6;
  };
  for (const IPPrefix& route : settings.includedRoutes) {
    plan.included.push_back(canonical(route, true));
    if (!familyPresent(plan.included.back().address)) invalid();
  }
  for (const IPPrefix& route : settings.excludedRoutes) {
    plan.excluded.push_back(canonical(route, true));
    if (!familyPresent(plan.excluded.back().address)) invalid();
  }
  for (const std::string& resolver : settings.resolvers) {
    if (!IPAddress::parse(resolver) || !familyPresent(resolver)) invalid();
  }
  return plan;
}

Json::Value toJson(const IPPrefix& prefix) {
  Json::Value value(Json::objectValue);
  value["address"] = prefix.address;
  value["prefix"] = prefix.prefixLength;
  return value;
}

IPPrefix prefixFrom(const Json::Value& value) {
  return {value["address"].asString(), value["prefix"].asInt()};
}

Json::Value toJson(const TunnelRoute& route) {
  Json::Value value = toJson(route.destination);
  value["kind"] = route.kind == TunnelRoute::Kind::unicast ? "unicast" : "unreachable";
  value["gateway"] = route.gateway;
  value["index"] = route.interfaceIndex;
  return value;
}

TunnelRoute routeFrom(const Json::Value& value) {
  TunnelRoute route;
  route.destination = prefixFrom(value);
  route.kind = value["kind"].asString() == "unreachable" ? TunnelRoute::Kind::unreachable
                                                         : TunnelRoute::Kind::unicast;
  route.gateway = value["gateway"].asString();
  route.interfaceIndex = value["index"].asInt();
  return route;
}

// 0/1 + 128/1, or ::/1 + 8000::/1: together they cover everything and beat any default route.
std::vector<IPPrefix> halves(bool ipv4) {
  if (ipv4) return {{"0.0.0.0", 1}, {"128.0.0.0", 1}};
  return {{"::", 1}, {"8000::", 1}};
}

// The routes of one tunnel, in installation order: the server's host route and the excluded
// prefixes via their pre-tunnel paths, then the tunnel's routes, then unreachable halves for a
// family the tunnel does not carry.
std::vector<TunnelRoute> routesFor(const Plan& plan, const TunnelDevice& device,
                                   const RoutePath& serverPath,
                                   const std::vector<std::optional<RoutePath>>& excludedPaths) {
  std::vector<TunnelRoute> routes;
  auto add = [&](TunnelRoute route) {
    if (std::find(routes.begin(), routes.end(), route) == routes.end()) routes.push_back(route);
  };
  add({{plan.server.text(), plan.server.maxPrefix()},
       TunnelRoute::Kind::unicast,
       serverPath.gateway,
       serverPath.interfaceIndex});
  for (std::size_t i = 0; i < plan.excluded.size(); ++i) {
    // No pre-tunnel route: the prefix was unreachable before, and stays out of the tunnel's
    // routes only through the leak blocking.
    if (!excludedPaths[i] || excludedPaths[i]->interfaceIndex == device.index) continue;
    add({plan.excluded[i], TunnelRoute::Kind::unicast, excludedPaths[i]->gateway,
         excludedPaths[i]->interfaceIndex});
  }
  for (bool ipv4 : {true, false}) {
    if (!(ipv4 ? plan.ipv4 : plan.ipv6)) continue;
    for (const IPPrefix& half : halves(ipv4)) {
      add({half, TunnelRoute::Kind::unicast, "", device.index});
    }
  }
  for (const IPPrefix& route : plan.included) {
    if (route.prefixLength == 0) continue;  // the halves stand for it
    add({route, TunnelRoute::Kind::unicast, "", device.index});
  }
  for (bool ipv4 : {true, false}) {
    if (ipv4 ? plan.ipv4 : plan.ipv6) continue;
    if (!ipv4 && !plan.hostIPv6) continue;
    for (const IPPrefix& half : halves(ipv4)) add({half, TunnelRoute::Kind::unreachable, "", 0});
  }
  return routes;
}

int errnoOf(const std::system_error& error) {
  return error.code().value() != 0 ? error.code().value() : EIO;
}

// nftables refuses root a change to a table only when another program owns a table of that
// name (its "owner" flag): then no start can go through until that program lets it go.
void noteForeignTable(int errorNumber) {
  if (errorNumber != EPERM) return;
  log().error("nftables refused our table inet ", LeakBlockingPolicy::tableName,
              ": another program owns a table of that name, and no tunnel can start while it "
              "does");
}

}  // namespace

std::unique_ptr<LinuxTunnelNetwork> LinuxTunnelNetwork::make(std::filesystem::path stateFolder,
                                                             std::filesystem::path resolvConf,
                                                             std::filesystem::path firewallHelper) {
  Layers layers;
  layers.routes = std::make_unique<NetlinkRouteTable>();
  layers.filter = std::make_unique<NftablesPacketFilter>(std::move(firewallHelper));
  layers.resolvers = std::make_unique<LinuxResolverSetup>(std::move(resolvConf), stateFolder);
  return std::make_unique<LinuxTunnelNetwork>(std::move(stateFolder), std::move(layers));
}

LinuxTunnelNetwork::LinuxTunnelNetwork(std::filesystem::path stateFolder, Layers layers)
    : journal_(std::move(stateFolder)), layers_(std::move(layers)) {}

LinuxTunnelNetwork::~LinuxTunnelNetwork() = default;

void LinuxTunnelNetwork::setStepObserver(std::function<void(TunnelNetworkStep)> observer) {
  observer_ = std::move(observer);
}

void LinuxTunnelNetwork::apply(const TunnelNetworkSettings& settings, const TunnelDevice& device) {
  if (applied_) throw TunnelNetworkError(TunnelNetworkStep::settings, EBUSY);
  Plan plan = check(settings, device);
  LeakBlockingPolicy policy = LeakBlockingPolicy::make(settings, device.index);
  // What an earlier undo left (a failed stop, a failed apply's undo, a restore that failed)
  // is undone first: its journal still describes the machine's own state (the resolv.conf
  // backup above all), so ours never goes over it, and while it cannot be undone no start goes
  // on. Throws TunnelNetworkError (step `removal`, the part that is left).
  undoLeftovers();
  try {
    plan.hostIPv6 = layers_.routes->hasIPv6();
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::serverRoute, errnoOf(error));
  }
  policy.ipv6 = plan.hostIPv6;

  Json::Value state(Json::objectValue);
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
  for (const IPPrefix& address : plan.addresses) state["addresses"].append(toJson(address));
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

    step(TunnelNetworkStep::routes, [&] {
      const std::vector<TunnelRoute> routes = routesFor(plan, device, serverPath, excludedPaths);
      for (const TunnelRoute& route : routes) state["routes"].append(toJson(route));
      journal_.write(state);
      Json::Value ours(Json::arrayValue);
      try {
        for (const TunnelRoute& route : routes) {
          // An equal route that was there before stays the machine's; keeping it out of the
          // journal keeps undo from deleting it.
          if (layers_.routes->addRoute(route)) ours.append(toJson(route));
        }
      } catch (...) {
        state["routes"] = ours;  // what undo may delete: only what went in
        throw;
      }
      if (ours.size() != state["routes"].size()) {
        state["routes"] = ours;
        journal_.write(state);
      }
    });

    // DNS only once nothing can leave outside the tunnel.
    step(TunnelNetworkStep::packetFilter, [&] { filter.get(); });

    step(TunnelNetworkStep::resolvers, [&] {
      layers_.resolvers->install(device, settings.resolvers, [&](const Json::Value& record) {
        state["resolvers"] = record;
        journal_.write(state);
      });
    });
  } catch (const TunnelNetworkError& failure) {
    log().error("tunnel network apply failed at ", nameOf(failure.step()), " errno ",
                failure.errorNumber());
    if (failure.step() == TunnelNetworkStep::packetFilter && failure.errorNumber() == EPERM) {
      // Another program's table holds the name: ours never went in, and theirs is not ours to
      // delete.
      noteForeignTable(failure.errorNumber());
      state["packetFilter"] = false;
    }
    if (filter.valid()) {
      try {
        filter.get();  // ended before the undo, so it cannot come back after it
      } catch (const std::exception&) {
      }
    }
    try {
      undo(state);
      journal_.erase();
    } catch (const std::exception& undoFailure) {
      log().error("undoing a failed apply left state behind for the next restore: ",
                  undoFailure.what());
    }
    throw;
  }
  applied_ = std::move(state);
}

std::shared_ptr<void> LinuxTunnelNetwork::prepare() {
  PacketFilter* filter = layers_.filter.get();
  filter->prepare();
  return std::shared_ptr<void>(
      filter, [](void* prepared) { static_cast<PacketFilter*>(prepared)->releasePrepared(); });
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
  removalLeft_ = true;
  undo(state);
  try {
    journal_.erase();
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  removalLeft_ = false;
}

TunnelUndoReport LinuxTunnelNetwork::restoreAtStartup() {
  applied_.reset();
  return undoLeftovers();
}

TunnelUndoReport LinuxTunnelNetwork::undoLeftovers() {
  TunnelStateJournal::Reading reading;
  try {
    reading = journal_.load();
    if (reading.state && !readable(*reading.state)) {
      // A field of the wrong kind: as unreadable as a damaged file, and as little to go by.
      journal_.setAside("a field of the wrong kind");
      reading = {std::nullopt, true};
    }
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  std::optional<Json::Value> state = std::move(reading.state);
  if (!state) state = markedState(reading.setAside);
  if (!state) {
    removalLeft_ = false;
    return {};
  }
  log().notice("undoing the network state an earlier run left installed");
  TunnelUndoReport report = undo(*state);
  // A journal names what went in, but one that names less (or other) than what is there must not
  // end the restore with ours still in place: what still carries our marks goes too, and what
  // cannot go fails the restore.
  sweepMarked();
  try {
    journal_.erase();
  } catch (const std::system_error& error) {
    throw TunnelNetworkError(TunnelNetworkStep::removal, errnoOf(error));
  }
  removalLeft_ = false;
  log().notice("the network state an earlier run left is undone");
  return report;
}

void LinuxTunnelNetwork::sweepMarked() {
  // Each look is made without a firewall transaction; one that fails counts as nothing found
  // (the undo before it said what it could not do).
  auto look = [](const char* what, auto&& lookUp) {
    try {
      return lookUp();
    } catch (const std::system_error& error) {
      log().error("could not look for ", what, " of ours: ", error.what());
      return false;
    }
  };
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
  auto left = [&] {
    return Left{look("routes", [&] { return layers_.routes->hasMarkedRoutes(); }),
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
  undo(state);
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
    auto found = [](const char* what, auto&& lookUp) {
      try {
        return lookUp();
      } catch (const std::system_error& error) {
        log().error("could not look for ", what, " of ours: ", error.what());
        return true;
      }
    };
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

bool LinuxTunnelNetwork::readable(const Json::Value& state) const {
  const Json::Value& s = state;
  // Values as apply() writes them: an address of either family with a prefix length it can
  // have. Anything else names nothing that we installed, and the journal is no guide.
  auto isPrefix = [](const Json::Value& value) {
    if (!value.isObject() || !value["address"].isString() || !value["prefix"].isInt()) {
      return false;
    }
    const auto address = IPAddress::parse(value["address"].asString());
    const int length = value["prefix"].asInt();
    return address && length >= 0 && length <= address->maxPrefix();
  };
  auto isRoute = [&](const Json::Value& value) {
    if (!isPrefix(value) || !value["kind"].isString() || !value["gateway"].isString() ||
        !value["index"].isInt()) {
      return false;
    }
    const std::string kind = value["kind"].asString();
    const std::string gateway = value["gateway"].asString();
    if (kind == "unreachable") return gateway.empty() && value["index"].asInt() == 0;
    return kind == "unicast" && value["index"].asInt() > 0 &&
           (gateway.empty() || IPAddress::parse(gateway));
  };
  auto listOf = [&](const char* name, auto&& isItem) {
    if (!s.isMember(name)) return true;
    if (!s[name].isArray()) return false;
    for (const Json::Value& item : s[name]) {
      if (!isItem(item)) return false;
    }
    return true;
  };
  auto flag = [&](const char* name) { return !s.isMember(name) || s[name].isBool(); };
  if (s.isMember("device")) {
    const Json::Value& device = s["device"];
    if (!device.isObject()) return false;
    if (device.isMember("name") && !device["name"].isString()) return false;
    if (device.isMember("index") && (!device["index"].isInt() || device["index"].asInt() < 0)) {
      return false;
    }
  }
  if (s.isMember("resolvers") && !s["resolvers"].isNull() &&
      !layers_.resolvers->isRecord(s["resolvers"])) {
    return false;
  }
  return listOf("addresses", isPrefix) && listOf("routes", isRoute) && flag("packetFilter") &&
         flag("unrecorded") && flag("marksOnly");
}

TunnelUndoReport LinuxTunnelNetwork::undo(Json::Value& state) {
  TunnelUndoReport report;
  int firstError = 0;
  TunnelNetworkStep firstPart = TunnelNetworkStep::removal;
  // Each part that could not be undone is logged by name; the journal keeps it.
  auto attempt = [&](TunnelNetworkStep kind, const std::string& part, auto&& body) {
    int error = 0;
    try {
      body();
      return true;
    } catch (const std::system_error& failure) {
      error = errnoOf(failure);
      log().error("could not undo ", part, ": ", failure.what());
    } catch (const std::exception& failure) {  // a journal field of the wrong type
      error = EINVAL;
      log().error("could not undo ", part, ": ", failure.what());
    }
    if (firstError == 0) {
      firstError = error;
      firstPart = kind;
    }
    if (kind == TunnelNetworkStep::packetFilter) noteForeignTable(error);
    return false;
  };
  auto describe = [](const Json::Value& prefix) {
    return prefix.get("address", "?").asString() + "/" +
           std::to_string(prefix.get("prefix", -1).asInt());
  };

  if (state.get("unrecorded", false).asBool()) {
    const bool resolvers = attempt(TunnelNetworkStep::resolvers, "the DNS settings of ours",
                                   [&] { layers_.resolvers->undoUnrecorded(); });
    const bool routes = attempt(TunnelNetworkStep::routes, "the routes of ours", [&] {
      for (const TunnelRoute& route : layers_.routes->removeMarkedRoutes()) {
        log().notice("removed route ", route.destination.address, "/",
                     route.destination.prefixLength, " of ours");
      }
    });
    if (resolvers && routes) state.removeMember("unrecorded");
  }
  if (state.isMember("resolvers") && !state["resolvers"].isNull()) {
    if (attempt(TunnelNetworkStep::resolvers, "the DNS settings",
                [&] { layers_.resolvers->undo(state["resolvers"]); })) {
      state["resolvers"] = Json::Value();
    }
  }
  Json::Value leftRoutes(Json::arrayValue);
  const Json::Value routes = state.get("routes", Json::Value(Json::arrayValue));
  for (Json::ArrayIndex i = routes.size(); i-- > 0;) {
    RouteRemoval removal = RouteRemoval::gone;
    const std::string text = describe(routes[i]);
    if (!attempt(TunnelNetworkStep::routes, "route " + text,
                 [&] { removal = layers_.routes->removeRoute(routeFrom(routes[i])); })) {
      leftRoutes.append(routes[i]);
    } else if (removal == RouteRemoval::replaced) {
      log().notice("route ", text, " of ours was replaced by another program's; left to it");
      report.replacedRoutes.push_back(text);
    }
  }
  state["routes"] = leftRoutes;
  if (state.get("packetFilter", false).asBool()) {
    // A journal that names the table may name one of the earlier release, which had no mark.
    const bool recorded = !state.get("marksOnly", false).asBool();
    if (attempt(TunnelNetworkStep::packetFilter, "the leak-blocking table",
                [&] { layers_.filter->remove(recorded); })) {
      state["packetFilter"] = false;
    }
  }
  Json::Value leftAddresses(Json::arrayValue);
  const Json::Value addresses = state.get("addresses", Json::Value(Json::arrayValue));
  // Read without inserting: what is written back must read as it was (an inserted null device
  // made the journal unreadable to the next start).
  const Json::Value& device = std::as_const(state)["device"];
  const int index = device.isObject() ? device.get("index", 0).asInt() : 0;
  const std::string name = device.isObject() ? device.get("name", "").asString() : "";
  // Addresses go only from our own device, known by name and index both: once it is gone (a
  // killed service's TUN goes with it) they went with it, and any other link's are not ours,
  // whatever a journal says.
  std::optional<std::string> present;
  if (!addresses.empty() &&
      attempt(TunnelNetworkStep::addresses, "the addresses of ours",
              [&] { present = layers_.routes->tunnelDeviceName(index); }) &&
      present != name) {
    if (present) {
      log().error("the journal names device ", name, " at index ", index, ", where ", *present,
                  " is; its addresses are left to it");
    }
  } else {
    for (const Json::Value& address : addresses) {
      if (!present) {
        leftAddresses.append(address);  // the device could not be looked up
      } else if (!attempt(TunnelNetworkStep::addresses, "address " + describe(address),
                          [&] { layers_.routes->removeAddress(index, prefixFrom(address)); })) {
        leftAddresses.append(address);
      }
    }
  }
  state["addresses"] = leftAddresses;

  if (firstError != 0) {
    try {
      journal_.write(state);
    } catch (const std::system_error& error) {
      log().error("journal not updated after a failed undo: ", error.what());
    }
    throw TunnelNetworkError(TunnelNetworkStep::removal, firstError, firstPart);
  }
  return report;
}

}  // namespace tesk::platform
