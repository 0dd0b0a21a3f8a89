#include "TeskPlatform/tunnel/NetlinkRouteTable.hpp"

#include <errno.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "TeskPlatform/tunnel/IPAddress.hpp"

namespace tesk::platform {

namespace {

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

IPAddress parsed(const std::string& text) {
  auto address = IPAddress::parse(text);
  if (!address) fail(EINVAL, "not an address");
  return *address;
}

// One request message in a buffer of its own.
class Message {
 public:
  Message(std::uint16_t type, std::uint16_t flags) : buffer_(MNL_SOCKET_BUFFER_SIZE) {
    header_ = mnl_nlmsg_put_header(buffer_.data());
    header_->nlmsg_type = type;
    header_->nlmsg_flags = NLM_F_REQUEST | flags;
    header_->nlmsg_seq = static_cast<std::uint32_t>(::time(nullptr));
  }
  template <class Header>
  Header* extra() {
    return static_cast<Header*>(mnl_nlmsg_put_extra_header(header_, sizeof(Header)));
  }
  void address(std::uint16_t type, const IPAddress& value) {
    mnl_attr_put(header_, type, value.size(), value.bytes.data());
  }
  nlmsghdr* header() { return header_; }

 private:
  std::vector<char> buffer_;
  nlmsghdr* header_;
};

using Callback = int (*)(const nlmsghdr*, void*);

// Sends `message` on a socket of its own and runs `callback` over the replies until the
// kernel's acknowledgement. Returns 0 or the kernel's errno.
int exchange(Message& message, Callback callback = nullptr, void* data = nullptr) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (!socket) return errno;
  struct Closer {
    mnl_socket* socket;
    ~Closer() { mnl_socket_close(socket); }
  } closer{socket};
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) return errno;
  const unsigned portid = mnl_socket_get_portid(socket);
  nlmsghdr* header = message.header();
  header->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(socket, header, header->nlmsg_len) < 0) return errno;
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), header->nlmsg_seq,
                                  portid, callback, data);
    if (result == MNL_CB_ERROR) return errno != 0 ? errno : EPROTO;
    if (result == MNL_CB_STOP) return 0;
  }
}

// The metric of our routes: what the kernel gives a route that names none. IPv6 turns 0 into
// 1024 itself; naming it makes an IPv6 delete compare it.
std::uint32_t ourMetric(int family) {
  return family == AF_INET6 ? 1024 : 0;
}

// The protocol our routes carry: a number of our own, which no routing daemon or tool of the
// system uses (iproute2's rt_protos lists theirs), so that a route of ours is known as ours
// without the journal. Routes of earlier versions carry "static": known by the journal, and only
// on a device of ours.
constexpr unsigned char ourProtocol = NetlinkRouteTable::protocol;

void fill(Message& message, const TunnelRoute& route) {
  const IPAddress destination = parsed(route.destination.address);
  auto* info = message.extra<rtmsg>();
  info->rtm_family = static_cast<unsigned char>(destination.family);
  info->rtm_dst_len = static_cast<unsigned char>(route.destination.prefixLength);
  info->rtm_table = RT_TABLE_MAIN;
  info->rtm_protocol = ourProtocol;
  if (route.kind == TunnelRoute::Kind::unreachable) {
    info->rtm_type = RTN_UNREACHABLE;
    info->rtm_scope = RT_SCOPE_UNIVERSE;
  } else {
    info->rtm_type = RTN_UNICAST;
    info->rtm_scope = route.gateway.empty() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  }
  if (route.destination.prefixLength > 0) message.address(RTA_DST, destination);
  mnl_attr_put_u32(message.header(), RTA_PRIORITY, ourMetric(destination.family));
  if (route.kind == TunnelRoute::Kind::unicast) {
    mnl_attr_put_u32(message.header(), RTA_OIF, static_cast<std::uint32_t>(route.interfaceIndex));
    if (!route.gateway.empty()) message.address(RTA_GATEWAY, parsed(route.gateway));
  }
}

void fill(Message& message, int interfaceIndex, const IPPrefix& prefix) {
  const IPAddress address = parsed(prefix.address);
  auto* info = message.extra<ifaddrmsg>();
  info->ifa_family = static_cast<unsigned char>(address.family);
  info->ifa_prefixlen = static_cast<unsigned char>(prefix.prefixLength);
  info->ifa_scope = RT_SCOPE_UNIVERSE;
  info->ifa_index = static_cast<unsigned>(interfaceIndex);
  message.address(IFA_LOCAL, address);
  message.address(IFA_ADDRESS, address);
  if (address.family == AF_INET6) {
    mnl_attr_put_u32(message.header(), IFA_FLAGS, IFA_F_NODAD);
    info->ifa_flags = IFA_F_NODAD;
  }
}

struct RouteReply {
  int family = 0;
  bool unicast = false;
  RoutePath path;
};

struct RouteAttributes {
  RouteReply* reply;
  int family;
};

int readRouteAttribute(const nlattr* attribute, void* data) {
  auto* context = static_cast<RouteAttributes*>(data);
  const auto type = mnl_attr_get_type(attribute);
  const auto length = mnl_attr_get_payload_len(attribute);
  if (type == RTA_OIF && length >= 4) {
    context->reply->path.interfaceIndex = static_cast<int>(mnl_attr_get_u32(attribute));
  } else if (type == RTA_GATEWAY) {
    IPAddress gateway;
    gateway.family = context->family;
    if (length == gateway.size()) {
      std::memcpy(gateway.bytes.data(), mnl_attr_get_payload(attribute), length);
      context->reply->path.gateway = gateway.text();
    }
  }
  return MNL_CB_OK;
}

int readRoute(const nlmsghdr* header, void* data) {
  auto* reply = static_cast<RouteReply*>(data);
  if (header->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
  reply->unicast = info->rtm_type == RTN_UNICAST;
  RouteAttributes context{reply, info->rtm_family};
  mnl_attr_parse(header, sizeof *info, readRouteAttribute, &context);
  return MNL_CB_OK;
}

// One route of the main table at a destination, as a dump lists it.
struct PresentRoute {
  IPPrefix destination;  // masked
  unsigned char type = RTN_UNSPEC;
  unsigned char protocol = RTPROT_UNSPEC;
  std::uint32_t metric = 0;
  std::string gateway;
  int interfaceIndex = 0;  // IPv6 puts unreachable routes on the loopback device
};

// The main table's routes for one destination prefix (every one of the family when
// `prefixLength` is negative).
struct RouteQuery {
  IPAddress destination;
  int prefixLength = 0;
  std::vector<PresentRoute> found;
};

struct DumpedAttributes {
  int family = 0;
  std::optional<IPAddress> destination;
  PresentRoute route;
  std::uint32_t table = 0;
};

int readDumpedAttribute(const nlattr* attribute, void* data) {
  auto* out = static_cast<DumpedAttributes*>(data);
  const auto type = mnl_attr_get_type(attribute);
  const auto length = mnl_attr_get_payload_len(attribute);
  IPAddress address;
  address.family = out->family;
  const bool isAddress = length == address.size();
  if (isAddress) std::memcpy(address.bytes.data(), mnl_attr_get_payload(attribute), length);
  if (type == RTA_DST && isAddress) {
    out->destination = address;
  } else if (type == RTA_GATEWAY && isAddress) {
    out->route.gateway = address.text();
  } else if (type == RTA_OIF && length >= 4) {
    out->route.interfaceIndex = static_cast<int>(mnl_attr_get_u32(attribute));
  } else if (type == RTA_PRIORITY && length >= 4) {
    out->route.metric = mnl_attr_get_u32(attribute);
  } else if (type == RTA_TABLE && length >= 4) {
    out->table = mnl_attr_get_u32(attribute);
  }
  return MNL_CB_OK;
}

int readDumpedRoute(const nlmsghdr* header, void* data) {
  auto* query = static_cast<RouteQuery*>(data);
  if (header->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
  const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(header));
  if (info->rtm_family != query->destination.family ||
      (query->prefixLength >= 0 && info->rtm_dst_len != query->prefixLength)) {
    return MNL_CB_OK;
  }
  DumpedAttributes attributes;
  attributes.family = info->rtm_family;
  attributes.table = info->rtm_table;
  attributes.route.type = info->rtm_type;
  attributes.route.protocol = info->rtm_protocol;
  mnl_attr_parse(header, sizeof *info, readDumpedAttribute, &attributes);
  if (attributes.table != RT_TABLE_MAIN) return MNL_CB_OK;
  const IPAddress destination = attributes.destination.value_or([&] {
    IPAddress any;
    any.family = info->rtm_family;
    return any;
  }());
  if (query->prefixLength >= 0 &&
      destination.masked(query->prefixLength).text() != query->destination.text()) {
    return MNL_CB_OK;
  }
  attributes.route.destination = {destination.masked(info->rtm_dst_len).text(), info->rtm_dst_len};
  query->found.push_back(std::move(attributes.route));
  return MNL_CB_OK;
}

std::vector<PresentRoute> dump(RouteQuery query) {
  Message message(RTM_GETROUTE, NLM_F_DUMP);
  auto* info = message.extra<rtmsg>();
  info->rtm_family = static_cast<unsigned char>(query.destination.family);
  if (const int error = exchange(message, readDumpedRoute, &query)) fail(error, "route dump");
  return query.found;
}

// The main table's routes whose destination is exactly `prefix`.
std::vector<PresentRoute> routesAt(const IPPrefix& prefix) {
  RouteQuery query;
  query.destination = parsed(prefix.address).masked(prefix.prefixLength);
  query.prefixLength = prefix.prefixLength;
  return dump(std::move(query));
}

// Deletes exactly `present` (its protocol, type, metric, device and gateway named). Returns the
// kernel's errno, 0 when deleted.
int deletePresent(const PresentRoute& present, const TunnelRoute& route) {
  Message message(RTM_DELROUTE, 0);
  fill(message, route);
  auto* info = static_cast<rtmsg*>(mnl_nlmsg_get_payload(message.header()));
  info->rtm_protocol = present.protocol;
  if (route.kind == TunnelRoute::Kind::unreachable && present.interfaceIndex != 0) {
    mnl_attr_put_u32(message.header(), RTA_OIF, static_cast<std::uint32_t>(present.interfaceIndex));
  }
  return exchange(message);
}

unsigned char typeOf(const TunnelRoute& route) {
  return route.kind == TunnelRoute::Kind::unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
}

// Equal to `route` where a route is seen: its type, device and gateway (an unreachable route's
// device is the kernel's choice), at our metric.
bool sameRoute(const PresentRoute& present, const TunnelRoute& route, int family) {
  if (present.metric != ourMetric(family) || present.type != typeOf(route)) return false;
  return route.kind == TunnelRoute::Kind::unreachable ||
         (present.interfaceIndex == route.interfaceIndex && present.gateway == route.gateway);
}

void link(int interfaceIndex, const std::function<void(Message&)>& body, const char* what) {
  Message message(RTM_NEWLINK, 0);
  auto* info = message.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = interfaceIndex;
  body(message);
  if (const int error = exchange(message)) fail(error, what);
}

}  // namespace

void NetlinkRouteTable::setMtu(int interfaceIndex, int mtu) {
  link(
      interfaceIndex,
      [&](Message& message) {
        mnl_attr_put_u32(message.header(), IFLA_MTU, static_cast<std::uint32_t>(mtu));
      },
      "set mtu");
}

void NetlinkRouteTable::setUp(int interfaceIndex) {
  Message message(RTM_NEWLINK, 0);
  auto* info = message.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = interfaceIndex;
  info->ifi_flags = IFF_UP;
  info->ifi_change = IFF_UP;
  if (const int error = exchange(message)) fail(error, "set link up");
}

void NetlinkRouteTable::addAddress(int interfaceIndex, const IPPrefix& address) {
  Message message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  fill(message, interfaceIndex, address);
  if (const int error = exchange(message)) fail(error, "add address");
}

bool NetlinkRouteTable::removeAddress(int interfaceIndex, const IPPrefix& address) {
  Message message(RTM_DELADDR, 0);
  fill(message, interfaceIndex, address);
  const int error = exchange(message);
  if (error == EADDRNOTAVAIL || error == ENODEV || error == ESRCH) return false;
  if (error) fail(error, "remove address");
  return true;
}

std::optional<RoutePath> NetlinkRouteTable::pathTo(const std::string& text) {
  const IPAddress address = parsed(text);
  Message message(RTM_GETROUTE, 0);
  auto* info = message.extra<rtmsg>();
  info->rtm_family = static_cast<unsigned char>(address.family);
  info->rtm_dst_len = static_cast<unsigned char>(address.maxPrefix());
  message.address(RTA_DST, address);
  RouteReply reply;
  const int error = exchange(message, readRoute, &reply);
  if (error == ENETUNREACH || error == EHOSTUNREACH) return std::nullopt;
  if (error) fail(error, "route lookup");
  if (!reply.unicast || reply.path.interfaceIndex == 0) return std::nullopt;
  return reply.path;
}

bool NetlinkRouteTable::addRoute(const TunnelRoute& route) {
  Message message(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  fill(message, route);
  const int error = exchange(message);
  if (error == EEXIST) {
    // The kernel refuses any second route of the same destination and metric, whatever its
    // next hop: only one equal to ours may stand for it.
    const int family = parsed(route.destination.address).family;
    for (const PresentRoute& present : routesAt(route.destination)) {
      if (sameRoute(present, route, family)) return false;
    }
    fail(EEXIST, "another route holds the destination");
  }
  if (error) fail(error, "add route");
  return true;
}

bool NetlinkRouteTable::hasIPv6() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno != EAFNOSUPPORT;
  ::close(fd);
  return true;
}

namespace {

struct LinkReply {
  std::string name;
  std::string kind;  // IFLA_INFO_KIND: "tun", "veth", ...
  // The TUN driver's own (IFLA_INFO_DATA); none for a link of another kind.
  std::optional<std::uint8_t> tunType, packetInfo, virtioHeader, persistent;
};

int readTunAttribute(const nlattr* attribute, void* data) {
  auto* reply = static_cast<LinkReply*>(data);
  if (mnl_attr_validate(attribute, MNL_TYPE_U8) < 0) return MNL_CB_OK;
  const std::uint8_t value = mnl_attr_get_u8(attribute);
  switch (mnl_attr_get_type(attribute)) {
    case IFLA_TUN_TYPE:
      reply->tunType = value;
      break;
    case IFLA_TUN_PI:
      reply->packetInfo = value;
      break;
    case IFLA_TUN_VNET_HDR:
      reply->virtioHeader = value;
      break;
    case IFLA_TUN_PERSIST:
      reply->persistent = value;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int readLinkInfo(const nlattr* attribute, void* data) {
  const auto type = mnl_attr_get_type(attribute);
  if (type == IFLA_INFO_KIND && mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
    static_cast<LinkReply*>(data)->kind = mnl_attr_get_str(attribute);
  } else if (type == IFLA_INFO_DATA && mnl_attr_validate(attribute, MNL_TYPE_NESTED) >= 0) {
    mnl_attr_parse_nested(attribute, readTunAttribute, data);
  }
  return MNL_CB_OK;
}

int readLinkAttribute(const nlattr* attribute, void* data) {
  auto* reply = static_cast<LinkReply*>(data);
  const auto type = mnl_attr_get_type(attribute);
  if (type == IFLA_IFNAME && mnl_attr_validate(attribute, MNL_TYPE_NUL_STRING) >= 0) {
    reply->name = mnl_attr_get_str(attribute);
  } else if (type == IFLA_LINKINFO && mnl_attr_validate(attribute, MNL_TYPE_NESTED) >= 0) {
    mnl_attr_parse_nested(attribute, readLinkInfo, reply);
  }
  return MNL_CB_OK;
}

int readLink(const nlmsghdr* header, void* data) {
  if (header->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  mnl_attr_parse(header, sizeof(ifinfomsg), readLinkAttribute, data);
  return MNL_CB_OK;
}

int readLinks(const nlmsghdr* header, void* data) {
  if (header->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
  LinkReply reply;
  mnl_attr_parse(header, sizeof(ifinfomsg), readLinkAttribute, &reply);
  static_cast<std::vector<LinkReply>*>(data)->push_back(std::move(reply));
  return MNL_CB_OK;
}

// A TUN device as ours makes it (TunPacketFlow): named from our pattern by the kernel, IP
// packets without the packet information header but with a virtio-net header, not persistent.
// Such a device lives only while the descriptor that made it is open: what the journal or the
// routes name on one that is gone went with it, and one that is there has an owner still.
bool isOurTunnelDevice(const LinkReply& link) {
  const std::string_view prefix = NetlinkRouteTable::devicePrefix;
  const std::string_view name = link.name;
  if (link.kind != "tun" || name.size() <= prefix.size() ||
      name.substr(0, prefix.size()) != prefix ||
      name.substr(prefix.size()).find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  return link.tunType == IFF_TUN && link.packetInfo == 0 && link.virtioHeader == 1 &&
         link.persistent == 0;
}

// The link at `interfaceIndex`; none when there is none.
std::optional<LinkReply> linkAt(int interfaceIndex) {
  if (interfaceIndex <= 0) return std::nullopt;
  Message message(RTM_GETLINK, 0);
  auto* info = message.extra<ifinfomsg>();
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = interfaceIndex;
  LinkReply reply;
  const int error = exchange(message, readLink, &reply);
  if (error == ENODEV) return std::nullopt;
  if (error) fail(error, "link lookup");
  return reply;
}

}  // namespace

std::optional<std::string> NetlinkRouteTable::tunnelDeviceName(int interfaceIndex) {
  const auto link = linkAt(interfaceIndex);
  if (!link || !isOurTunnelDevice(*link)) return std::nullopt;
  return link->name;
}

std::vector<std::string> NetlinkRouteTable::liveTunnelDevices() {
  Message message(RTM_GETLINK, NLM_F_DUMP);
  message.extra<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<LinkReply> links;
  if (const int error = exchange(message, readLinks, &links)) fail(error, "link dump");
  std::vector<std::string> names;
  for (const LinkReply& link : links) {
    if (isOurTunnelDevice(link)) names.push_back(link.name);
  }
  return names;
}

namespace {

bool ourProtocolOrEarlier(const PresentRoute& present) {
  if (present.protocol == ourProtocol) return true;
  // "static" is every administrator's and many a daemon's (systemd-networkd's routes): a route
  // of the earlier release is known by it only on a device of ours, which none of them uses.
  if (present.protocol != RTPROT_STATIC) return false;
  const auto link = linkAt(present.interfaceIndex);
  return link && isOurTunnelDevice(*link);
}

}  // namespace

RouteRemoval NetlinkRouteTable::removeRoute(const TunnelRoute& route) {
  const int family = parsed(route.destination.address).family;
  std::optional<PresentRoute> ours;
  bool held = false;
  for (const PresentRoute& present : routesAt(route.destination)) {
    if (ourProtocolOrEarlier(present) && sameRoute(present, route, family)) {
      ours = present;
      break;
    }
    if (present.metric == ourMetric(family)) held = true;
  }
  if (!ours) return held ? RouteRemoval::replaced : RouteRemoval::gone;
  // Every part of its identity goes into the request. The kernel then deletes the first route
  // that matches them all, which is ours: at one destination and metric a later route can only
  // come after it (an equal one would have been refused), and a lower metric is named out.
  const int error = deletePresent(*ours, route);
  // Gone between the dump and the delete.
  if (error == ESRCH || error == ENODEV || error == ENOENT) return RouteRemoval::gone;
  if (error) fail(error, "remove route");
  return RouteRemoval::removed;
}

std::vector<TunnelRoute> NetlinkRouteTable::removeMarkedRoutes() {
  return markedRoutes(true);
}

bool NetlinkRouteTable::hasMarkedRoutes() {
  return !markedRoutes(false).empty();
}

std::vector<TunnelRoute> NetlinkRouteTable::markedRoutes(bool remove) {
  std::vector<TunnelRoute> found;
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !hasIPv6()) continue;
    RouteQuery query;
    query.destination.family = family;
    query.prefixLength = -1;
    for (const PresentRoute& present : dump(std::move(query))) {
      if (present.protocol != ourProtocol || present.metric != ourMetric(family)) continue;
      if (present.type != RTN_UNICAST && present.type != RTN_UNREACHABLE) continue;
      TunnelRoute route;
      route.destination = present.destination;
      route.kind = present.type == RTN_UNREACHABLE ? TunnelRoute::Kind::unreachable
                                                   : TunnelRoute::Kind::unicast;
      if (route.kind == TunnelRoute::Kind::unicast) {
        route.gateway = present.gateway;
        route.interfaceIndex = present.interfaceIndex;
      }
      if (remove) {
        const int error = deletePresent(present, route);
        if (error == ESRCH || error == ENODEV || error == ENOENT) continue;
        if (error) fail(error, "remove marked route");
      }
      found.push_back(std::move(route));
    }
  }
  return found;
}

}  // namespace tesk::platform
