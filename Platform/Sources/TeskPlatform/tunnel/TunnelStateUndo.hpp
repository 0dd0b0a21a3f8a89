// One undo of what a journal state names: resolvers, routes, the leak-blocking table, addresses.
#pragma once

#include <string>
#include <system_error>

#include <json/value.h>

#include "TeskPlatform/tunnel/PacketFilter.hpp"
#include "TeskPlatform/tunnel/ResolverSetup.hpp"
#include "TeskPlatform/tunnel/RouteTable.hpp"
#include "TeskPlatform/tunnel/TunnelNetwork.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

// Undoes the parts in reverse order of their installation, each on its own: a part that fails
// is logged by name and stays in the state, and the others go on. Only what is still ours goes:
// a route of the earlier release's protocol only on a device of ours, addresses only from a TUN
// device of ours that has the journal's name and index (RouteTable::tunnelDeviceName). Each
// thing removed is logged.
class TunnelStateUndo {
 public:
  // Each thing removed is logged at `removals`: what an earlier run left is worth the notice
  // that an undo of this run's own is not.
  TunnelStateUndo(RouteTable& routes, PacketFilter& filter, ResolverSetup& resolvers,
                  LogLevel removals = LogLevel::notice)
      : routes_(routes), filter_(filter), resolvers_(resolvers), removals_(removals) {}

  // Undoes what `state` (a readable journal state) names, leaving in it what could not be
  // undone, and DNS settings left to another namespace's live tunnel (see the report).
  TunnelUndoReport run(Json::Value& state);
  // The errno of the first part that could not be undone (0: none) and that part.
  int firstError() const { return firstError_; }
  TunnelNetworkStep firstPart() const { return firstPart_; }

  // A system_error's errno; EIO when it has none.
  static int errnoOf(const std::system_error& error);
  // Logs what an EPERM from nftables on our table means: another program owns a table of its
  // name.
  static void noteForeignTable(int errorNumber);

 private:
  // Runs `body`; false when it threw, logging the failure of `part` and keeping the first.
  template <class Body>
  bool attempt(TunnelNetworkStep kind, const std::string& part, Body&& body);
  void undoUnrecorded(Json::Value& state, TunnelUndoReport& report);
  void undoResolvers(Json::Value& state, TunnelUndoReport& report);
  void undoRoutes(Json::Value& state, TunnelUndoReport& report);
  void undoPacketFilter(Json::Value& state);
  void undoAddresses(Json::Value& state);

  RouteTable& routes_;
  PacketFilter& filter_;
  ResolverSetup& resolvers_;
  LogLevel removals_;
  int firstError_ = 0;
  TunnelNetworkStep firstPart_ = TunnelNetworkStep::removal;
};

}  // namespace tesk::platform
