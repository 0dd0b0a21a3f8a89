// How the restore journal writes a tunnel's addresses and routes, and which values it may hold.
#pragma once

#include <functional>

#include <json/value.h>

#include "TeskPlatform/tunnel/IPAddress.hpp"
#include "TeskPlatform/tunnel/RouteTable.hpp"

namespace tesk::platform {

// A journal's state is an object: "device" {"name", "index"}, "addresses" and "routes" (lists
// of the entries below), "packetFilter", "unrecorded" and "marksOnly" (flags), "resolvers"
// (the resolver layer's record, or null) and "namespace" (the network namespace it was written
// in, NetworkStateLock::namespaceIdentity). Every member may be missing.
struct TunnelStateFormat {
  // {"address", "prefix"}
  static Json::Value entry(const IPPrefix& prefix);
  // A prefix's entry with "kind" ("unicast" or "unreachable"), "gateway" and "index".
  static Json::Value entry(const TunnelRoute& route);
  // The entries read back; only for entries that readable() accepted.
  static IPPrefix prefixFrom(const Json::Value& entry);
  static TunnelRoute routeFrom(const Json::Value& entry);

  // Whether `state` has the members an undo reads, each of its kind, with values as apply()
  // writes them. `isResolverRecord` judges the resolver layer's record.
  static bool readable(const Json::Value& state,
                       const std::function<bool(const Json::Value&)>& isResolverRecord);
};

}  // namespace tesk::platform
