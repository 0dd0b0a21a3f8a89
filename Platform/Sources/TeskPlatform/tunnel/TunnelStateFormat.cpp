/*
 * Converts tunnel prefixes and routes to and from the JSON entries of the restore journal, and
 * checks a whole journal state before anything reads it. entry() writes a prefix as an address and
 * a prefix length, and a route as that same entry plus a kind, a gateway and an index.
 * prefixFrom() and routeFrom() read those members back without any checks, so they depend on
 * readable() having accepted the state first. readable() checks each optional member for its type
 * and range and returns false at the first that fails. The caller's predicate judges the resolver
 * record.
 */
#include "TeskPlatform/tunnel/TunnelStateFormat.hpp"

#include <string>

#include "TeskPlatform/tunnel/NetworkStateLock.hpp"

namespace tesk::platform {

Json::Value TunnelStateFormat::entry(const IPPrefix& prefix) {
  Json::Value value(Json::objectValue);
  value["address"] = prefix.address;
  value["prefix"] = prefix.prefixLength;
  return value;
}

// A route's entry starts as its destination's prefix entry, so the isPrefix check in readable()
// also applies to every route entry.
Json::Value TunnelStateFormat::entry(const TunnelRoute& route) {
  Json::Value value = entry(route.destination);
  // Any kind other than unicast is written as "unreachable".
  value["kind"] = route.kind == TunnelRoute::Kind::unicast ? "unicast" : "unreachable";
  value["gateway"] = route.gateway;
  value["index"] = route.interfaceIndex;
  return value;
}

IPPrefix TunnelStateFormat::prefixFrom(const Json::Value& entry) {
  return {entry["address"].asString(), entry["prefix"].asInt()};
}

TunnelRoute TunnelStateFormat::routeFrom(const Json::Value& entry) {
  TunnelRoute route;
  route.destination = prefixFrom(entry);
  // Only the exact text "unreachable" gives that kind, and any other string reads back as unicast;
  // readable() accepts only these two strings.
  route.kind = entry["kind"].asString() == "unreachable" ? TunnelRoute::Kind::unreachable
                                                         : TunnelRoute::Kind::unicast;
  route.gateway = entry["gateway"].asString();
  route.interfaceIndex = entry["index"].asInt();
  return route;
}

bool TunnelStateFormat::readable(const Json::Value& state,
                                 const std::function<bool(const Json::Value&)>& isResolverRecord) {
  const Json::Value& s = state;
  // Values as apply() writes them: an address of either family with a prefix length it can
  // have. Anything else names nothing that we installed, and the journal is no guide.
  auto isPrefix = [](const Json::Value& value) {
    if (!value.isObject() || !value["address"].isString() || !value["prefix"].isInt()) {
      return false;
    }
    const auto address = IPAddress::parse(value["address"].asString());
    const int length = value["prefix"].asInt();
    // The entry is rejected if the address does not parse, or if the length is negative or above
    // the parsed address's maxPrefix().
    return address && length >= 0 && length <= address->maxPrefix();
  };
  auto isRoute = [&](const Json::Value& value) {
    if (!isPrefix(value) || !value["kind"].isString() || !value["gateway"].isString() ||
        !value["index"].isInt()) {
      return false;
    }
    const std::string kind = value["kind"].asString();
    const std::string gateway = value["gateway"].asString();
    // An unreachable route must have an empty gateway and index 0. A unicast route needs a
    // positive interface index, and either no gateway or one that parses as an address.
    if (kind == "unreachable") return gateway.empty() && value["index"].asInt() == 0;
    return kind == "unicast" && value["index"].asInt() > 0 &&
           (gateway.empty() || IPAddress::parse(gateway));
  };
  // A missing list counts as empty and passes. A present list must be an array whose every item
  // passes isItem, so one bad entry rejects the whole state.
  auto listOf = [&](const char* name, auto&& isItem) {
    if (!s.isMember(name)) return true;
    if (!s[name].isArray()) return false;
    for (const Json::Value& item : s[name]) {
      if (!isItem(item)) return false;
    }
    return true;
  };
  // A flag passes when it is absent or is a JSON bool.
  auto flag = [&](const char* name) { return !s.isMember(name) || s[name].isBool(); };
  if (s.isMember("device")) {
    const Json::Value& device = s["device"];
    if (!device.isObject()) return false;
    if (device.isMember("name") && !device["name"].isString()) return false;
    if (device.isMember("index") && (!device["index"].isInt() || device["index"].asInt() < 0)) {
      return false;
    }
  }
  // A null resolvers member means nothing was recorded, and it passes without the predicate being
  // asked.
  if (s.isMember("resolvers") && !s["resolvers"].isNull() && !isResolverRecord(s["resolvers"])) {
    return false;
  }
  // The namespace must be a string that NetworkStateLock::isIdentity accepts.
  if (s.isMember("namespace") &&
      (!s["namespace"].isString() || !NetworkStateLock::isIdentity(s["namespace"].asString()))) {
    return false;
  }
  return listOf("addresses", isPrefix) && listOf("routes", isRoute) && flag("packetFilter") &&
         flag("unrecorded") && flag("marksOnly");
}

}  // namespace tesk::platform
