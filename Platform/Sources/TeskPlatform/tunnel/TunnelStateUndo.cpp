#include "TeskPlatform/tunnel/TunnelStateUndo.hpp"

#include <errno.h>

#include <exception>
#include <optional>
#include <utility>

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/TunnelStateFormat.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

Log& log() {
  static Log instance("TeskVPN", "tunnel-network");
  return instance;
}

std::string describe(const Json::Value& prefix) {
  return prefix.get("address", "?").asString() + "/" +
         std::to_string(prefix.get("prefix", -1).asInt());
}

}  // namespace

int TunnelStateUndo::errnoOf(const std::system_error& error) {
  return error.code().value() != 0 ? error.code().value() : EIO;
}

// nftables refuses root a change to a table only when another program owns a table of that
// name (its "owner" flag): then no start can go through until that program lets it go.
void TunnelStateUndo::noteForeignTable(int errorNumber) {
  if (errorNumber != EPERM) return;
  log().error("nftables refused our table inet ", LeakBlockingPolicy::tableName,
              ": another program owns a table of that name, and no tunnel can start while it "
              "does");
}

template <class Body>
bool TunnelStateUndo::attempt(TunnelNetworkStep kind, const std::string& part, Body&& body) {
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
  if (firstError_ == 0) {
    firstError_ = error;
    firstPart_ = kind;
  }
  if (kind == TunnelNetworkStep::packetFilter) noteForeignTable(error);
  return false;
}

TunnelUndoReport TunnelStateUndo::run(Json::Value& state) {
  TunnelUndoReport report;
  undoUnrecorded(state, report);
  undoResolvers(state, report);
  undoRoutes(state, report);
  undoPacketFilter(state);
  undoAddresses(state);
  return report;
}

void TunnelStateUndo::undoUnrecorded(Json::Value& state, TunnelUndoReport& report) {
  if (!state.get("unrecorded", false).asBool()) return;
  const bool resolvers = attempt(TunnelNetworkStep::resolvers, "the DNS settings of ours", [&] {
    if (std::string left = resolvers_.undoUnrecorded(); !left.empty()) {
      report.leftToNamespace = std::move(left);
    }
  });
  const bool routes = attempt(TunnelNetworkStep::routes, "the routes of ours", [&] {
    for (const TunnelRoute& route : routes_.removeMarkedRoutes()) {
      log().write(removals_, "removed route " + route.destination.address + "/" +
                                 std::to_string(route.destination.prefixLength) + " of ours");
    }
  });
  if (resolvers && routes) state.removeMember("unrecorded");
}

void TunnelStateUndo::undoResolvers(Json::Value& state, TunnelUndoReport& report) {
  if (!state.isMember("resolvers") || state["resolvers"].isNull()) return;
  log().write(removals_, "undoing the DNS settings the journal names");
  std::string left;
  if (attempt(TunnelNetworkStep::resolvers, "the DNS settings",
              [&] { left = resolvers_.undo(state["resolvers"]); })) {
    if (left.empty()) {
      state["resolvers"] = Json::Value();
    } else {
      report.leftToNamespace = std::move(left);  // the record stays for when that tunnel is gone
    }
  }
}

void TunnelStateUndo::undoRoutes(Json::Value& state, TunnelUndoReport& report) {
  Json::Value leftRoutes(Json::arrayValue);
  const Json::Value routes = state.get("routes", Json::Value(Json::arrayValue));
  for (Json::ArrayIndex i = routes.size(); i-- > 0;) {
    RouteRemoval removal = RouteRemoval::gone;
    const std::string text = describe(routes[i]);
    if (!attempt(TunnelNetworkStep::routes, "route " + text,
                 [&] { removal = routes_.removeRoute(TunnelStateFormat::routeFrom(routes[i])); })) {
      leftRoutes.append(routes[i]);
    } else if (removal == RouteRemoval::removed) {
      log().write(removals_, "removed route " + text + " of ours");
    } else if (removal == RouteRemoval::replaced) {
      log().notice("route ", text, " of ours was replaced by another program's; left to it");
      report.replacedRoutes.push_back(text);
    }
  }
  state["routes"] = leftRoutes;
}

void TunnelStateUndo::undoPacketFilter(Json::Value& state) {
  if (!state.get("packetFilter", false).asBool()) return;
  // A journal that names the table may name one of the earlier release, which had no mark.
  const bool recorded = !state.get("marksOnly", false).asBool();
  bool removed = false;
  if (attempt(TunnelNetworkStep::packetFilter, "the leak-blocking table",
              [&] { removed = filter_.remove(recorded); })) {
    state["packetFilter"] = false;
    if (removed) log().write(removals_, "removed the leak-blocking table");
  }
}

void TunnelStateUndo::undoAddresses(Json::Value& state) {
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
              [&] { present = routes_.tunnelDeviceName(index); }) &&
      present != name) {
    if (present) {
      log().error("the journal names device ", name, " at index ", index, ", where ", *present,
                  " is; its addresses are left to it");
    } else {
      log().notice("the journal's device ", name, " at index ", index,
                   " is gone or not ours; the addresses it names are not removed");
    }
  } else {
    for (const Json::Value& address : addresses) {
      if (!present) {
        leftAddresses.append(address);  // the device could not be looked up
      } else if (bool removed = false;
                 !attempt(TunnelNetworkStep::addresses, "address " + describe(address), [&] {
                   removed = routes_.removeAddress(index, TunnelStateFormat::prefixFrom(address));
                 })) {
        leftAddresses.append(address);
      } else if (removed) {
        log().write(removals_, "removed address " + describe(address) + " from " + name);
      }
    }
  }
  state["addresses"] = leftAddresses;
}

}  // namespace tesk::platform
