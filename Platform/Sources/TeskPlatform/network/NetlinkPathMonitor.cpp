/*
 * Computes a NetworkPath by dumping rtnetlink links, addresses and routes into an Interfaces
 * record, combined with interface kinds read from sysfs, and keeps it current on a thread of the
 * monitor's own. Shared holds everything that thread touches, and the thread keeps a reference to
 * it, so it may outlive the monitor object. The thread treats its multicast socket only as a
 * trigger: each burst of notifications leads to a full fresh dump on a second socket, and a report
 * goes out only when the result differs from the last one. A cancel before start makes start do
 * nothing; cancel wakes the thread through an eventfd and joins it, or detaches it when called on
 * that thread.
 */
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"

#include <errno.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TeskPlatform/network/OwnedFd.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

Log& log() {
  static Log instance("TeskVPN", "network-path");
  return instance;
}

// lstat counts a symlink as present without following it, so sysfs entries such as "device" or
// "phy80211" count even when their target cannot be read.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Yields "" when the file is missing or empty.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string ueventDevtype(const std::string& dir) {
  std::ifstream in(dir + "/uevent");
  std::string line;
  while (std::getline(in, line)) {
    // The offset 8 skips the eight characters of "DEVTYPE="; "" means no such line or no uevent
    // file.
    if (line.rfind("DEVTYPE=", 0) == 0) return line.substr(8);
  }
  return {};
}

using Fd = OwnedFd;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Groups 0 gives a socket that receives only answers to its own requests; nonzero groups join the
// multicast notifications. On a failed bind, fd closes as the exception leaves.
Fd openRouteSocket(unsigned groups) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) throwErrno("netlink socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throwErrno("netlink bind");
  }
  return fd;
}

// Three views keyed by interface index; pathFrom counts an interface only when it appears in all
// three.
struct Interfaces {
  std::map<int, std::string> upLinks;  // index -> name, up with carrier
  std::set<int> globalAddress;
  std::set<int> routed;
};

void readLink(const nlmsghdr* header, Interfaces& state) {
  const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
  // Both flags are needed (administratively up and carrier present); a link lacking either is
  // never recorded and so never counts.
  if ((info->ifi_flags & IFF_UP) == 0 || (info->ifi_flags & IFF_RUNNING) == 0) return;
  // The attributes' length is what follows the ifinfomsg body; RTA_OK stops at the end or at a
  // malformed attribute.
  int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
  for (auto* attr = IFLA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type == IFLA_IFNAME) {
      const char* name = static_cast<const char*>(RTA_DATA(attr));
      // strnlen bounds the name by the payload, so a name without a terminator is not read past
      // its attribute.
      state.upLinks[info->ifi_index] = std::string(name, strnlen(name, RTA_PAYLOAD(attr)));
    }
  }
}

void readAddress(const nlmsghdr* header, Interfaces& state) {
  const auto* info = static_cast<const ifaddrmsg*>(NLMSG_DATA(header));
  if (info->ifa_scope != RT_SCOPE_UNIVERSE) return;  // host and link-local addresses do not count
  if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
  // Addresses still in duplicate detection, or that failed it, cannot be used yet.
  if (info->ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) return;
  state.globalAddress.insert(static_cast<int>(info->ifa_index));
}

void readRoute(const nlmsghdr* header, Interfaces& state) {
  const auto* info = static_cast<const rtmsg*>(NLMSG_DATA(header));
  if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6) return;
  if (info->rtm_type != RTN_UNICAST) return;
  // The 8-bit field cannot hold table ids above 255, so an RTA_TABLE attribute, when present,
  // overrides it.
  unsigned table = info->rtm_table;
  std::vector<int> outputs;
  int length = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *info));
  for (auto* attr = RTM_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    if (attr->rta_type == RTA_TABLE && RTA_PAYLOAD(attr) >= sizeof(std::uint32_t)) {
      std::uint32_t value;
      std::memcpy(&value, RTA_DATA(attr), sizeof value);
      table = value;
    } else if (attr->rta_type == RTA_OIF && RTA_PAYLOAD(attr) >= sizeof(int)) {
      int index;
      std::memcpy(&index, RTA_DATA(attr), sizeof index);
      outputs.push_back(index);
    } else if (attr->rta_type == RTA_MULTIPATH) {
      auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
      int left = static_cast<int>(RTA_PAYLOAD(attr));
      // The walk stops at a hop shorter than its own header or longer than what remains of the
      // attribute.
      while (left >= static_cast<int>(sizeof *hop) && hop->rtnh_len >= sizeof *hop &&
             hop->rtnh_len <= left) {
        outputs.push_back(hop->rtnh_ifindex);
        left -= RTNH_ALIGN(hop->rtnh_len);
        hop = RTNH_NEXT(hop);
      }
    }
  }
  // Only main-table routes count; routes in other policy tables are ignored.
  if (table != RT_TABLE_MAIN) return;
  state.routed.insert(outputs.begin(), outputs.end());
}

// One dump request; returns false when the kernel reports the dump was interrupted by a change
// (the caller reads everything again).
bool dump(int fd, std::uint16_t type, unsigned char family, Interfaces& state) {
  // Every request body starts with the family; the rest stays zero (no filter).
  struct {
    nlmsghdr header;
    // Sized for ifinfomsg (16 bytes), the largest of the three bodies (ifaddrmsg 8, rtmsg 12);
    // nlmsg_len sends only the part the request type needs.
    unsigned char body[sizeof(ifinfomsg)];
  } request{};
  std::size_t bodySize = sizeof(ifinfomsg);
  if (type == RTM_GETADDR) bodySize = sizeof(ifaddrmsg);
  if (type == RTM_GETROUTE) bodySize = sizeof(rtmsg);
  request.header.nlmsg_len = NLMSG_LENGTH(bodySize);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  // The family is the first byte of all three bodies; AF_UNSPEC asks for IPv4 and IPv6 together.
  request.body[0] = family;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) throwErrno("netlink send");
  // A dump arrives as several datagrams, so reading goes on until NLMSG_DONE.
  std::vector<char> buffer(32768);
  bool interrupted = false;
  for (;;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throwErrno("netlink recv");
    }
    int length = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      // An interrupted dump is still read to NLMSG_DONE, so no leftover parts reach the next
      // request on this socket.
      if (header->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (header->nlmsg_type == NLMSG_DONE) return !interrupted;
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports a negative errno.
        errno = -error->error;
        throwErrno("netlink dump");
      }
      if (header->nlmsg_type == RTM_NEWLINK) readLink(header, state);
      if (header->nlmsg_type == RTM_NEWADDR) readAddress(header, state);
      if (header->nlmsg_type == RTM_NEWROUTE) readRoute(header, state);
    }
  }
}

// A link counts only when it is up, has a global address and is the output of a main-table route.
// For example, wlan0 with a default route gives {wifi}, satisfied; a bridge with the same gives
// nothing, since its kind is other.
NetworkPath pathFrom(const Interfaces& state, const std::string& sysfsNetRoot) {
  NetworkPath path;
  for (const auto& [index, name] : state.upLinks) {
    if (!state.globalAddress.count(index) || !state.routed.count(index)) continue;
    const auto kind = NetlinkPathMonitor::kindOf(sysfsNetRoot, name);
    if (kind != InterfaceKind::other) path.kinds.insert(kind);
  }
  path.satisfied = !path.kinds.empty();
  return path;
}

NetworkPath readPath(int fd, const std::string& sysfsNetRoot) {
  for (int tries = 0;; ++tries) {
    Interfaces state;
    const bool complete = dump(fd, RTM_GETLINK, AF_UNSPEC, state) &&
                          dump(fd, RTM_GETADDR, AF_UNSPEC, state) &&
                          dump(fd, RTM_GETROUTE, AF_UNSPEC, state);
    // At most five attempts (tries 0 to 4), each with a fresh state; after the last one its result
    // is used even if a change interrupted it.
    if (complete || tries >= 4) return pathFrom(state, sysfsNetRoot);
  }
}

}  // namespace

struct NetlinkPathMonitor::Shared {
  std::string sysfsNetRoot;
  Handler handler;
  std::atomic<bool> cancelled{false};
  Fd wake;
  std::thread thread;
  // Held while `thread` is being assigned, so the thread (which may call cancel() from a report
  // at once) never reads it half-written.
  std::mutex threadAssignment;
  // Written only by start; cancel reads it to know whether there is a thread to stop.
  bool started = false;

  void report(const NetworkPath& path) {
    // The flag is checked before each call, so no new report begins once cancel has set it.
    if (!cancelled.load(std::memory_order_acquire) && handler) handler(path);
  }

  void run(std::string label) {
    { std::lock_guard wait(threadAssignment); }
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
    NetworkPath last;
    try {
      // These notifications are never parsed; they only say that something changed.
      Fd events = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                                  RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
      // A separate request socket keeps dump answers apart from notifications.
      Fd requests = openRouteSocket(0);
      last = readPath(requests.get(), sysfsNetRoot);
      report(last);
      std::vector<char> buffer(65536);
      while (!cancelled.load(std::memory_order_acquire)) {
        // Waits without a timeout; cancel ends the wait through the eventfd.
        pollfd fds[2] = {{events.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          throwErrno("poll");
        }
        if (fds[1].revents != 0 || cancelled.load(std::memory_order_acquire)) break;
        // Drain every queued notification (an overrun, ENOBUFS, only means: read afresh).
        for (;;) {
          // MSG_DONTWAIT empties the queue until it would block, so a burst of changes leads to
          // one dump.
          const ssize_t got = ::recv(events.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (got > 0) continue;
          // ENOBUFS means the kernel dropped notifications; the full dump that follows covers
          // whatever they said.
          if (got < 0 && (errno == ENOBUFS || errno == EINTR)) continue;
          break;
        }
        const NetworkPath now = readPath(requests.get(), sysfsNetRoot);
        if (now != last) {
          last = now;
          report(last);
        }
      }
    } catch (const std::exception& error) {
      // Without netlink nothing can be known: say once that there is no usable path.
      log().error("path monitor stopped: ", error.what());
      // Sent only when the last report was not already the empty path; if no report was sent
      // before the failure, nothing is sent.
      if (last.satisfied || !last.kinds.empty()) report(NetworkPath{});
    }
  }
};

NetlinkPathMonitor::NetlinkPathMonitor(std::string sysfsNetRoot)
    : sysfsNetRoot_(std::move(sysfsNetRoot)), shared_(std::make_shared<Shared>()) {
  // The thread reads its own copy, never the monitor's member.
  shared_->sysfsNetRoot = sysfsNetRoot_;
}

NetlinkPathMonitor::~NetlinkPathMonitor() {
  // Joining here keeps the thread from running past the monitor's destruction, except when
  // destroyed from its own report, where it is detached.
  cancel();
}

void NetlinkPathMonitor::start(std::string label, Handler onUpdate) {
  // A second start, or a start after cancel, is ignored.
  if (shared_->started || shared_->cancelled.load()) return;
  shared_->started = true;
  shared_->handler = std::move(onUpdate);
  shared_->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto shared = shared_;
  // The thread holds the shared state, so a monitor destroyed from inside its own callback
  // leaves the thread a valid state to finish with.
  std::lock_guard assigning(shared_->threadAssignment);
  shared_->thread = std::thread([shared, label = std::move(label)] { shared->run(label); });
}

void NetlinkPathMonitor::cancel() {
  // Only the first cancel goes on; later calls return at once.
  if (shared_->cancelled.exchange(true)) {
    return;
  }
  if (!shared_->started) return;
  if (shared_->wake.get() >= 0) {
    const std::uint64_t one = 1;
    // Raises the eventfd counter, which makes it readable for the thread's poll.
    [[maybe_unused]] auto written = ::write(shared_->wake.get(), &one, sizeof one);
  }
  // Joining from the thread itself cannot complete; detached, it stops after the current report,
  // since both the loop and report check the flag.
  if (shared_->thread.get_id() == std::this_thread::get_id()) {
    shared_->thread.detach();  // cancelled from inside a report: the thread ends after it
  } else if (shared_->thread.joinable()) {
    shared_->thread.join();
  }
}

PathMonitorFactory NetlinkPathMonitor::factory(std::string sysfsNetRoot) {
  // The root is captured by value, so each monitor made gets its own copy.
  return [root = std::move(sysfsNetRoot)]() -> std::unique_ptr<PathMonitor> {
    return std::make_unique<NetlinkPathMonitor>(root);
  };
}

InterfaceKind NetlinkPathMonitor::kindOf(const std::string& sysfsNetRoot, const std::string& name) {
  // Names that are empty, dot entries or contain '/' could point outside the root.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return InterfaceKind::other;
  }
  const std::string dir = sysfsNetRoot + "/" + name;
  if (!exists(dir)) return InterfaceKind::other;
  const std::string devtype = ueventDevtype(dir);
  if (devtype == "wlan" || exists(dir + "/wireless") || exists(dir + "/phy80211")) {
    return InterfaceKind::wifi;
  }
  if (devtype == "wwan") return InterfaceKind::cellular;
  // ARPHRD_ETHER is 1, so the "type" file must read exactly "1".
  if (readFirstLine(dir + "/type") != std::to_string(ARPHRD_ETHER)) return InterfaceKind::other;
  if (!devtype.empty()) return InterfaceKind::other;          // bridge, vlan, bond, dsa, ...
  if (!exists(dir + "/device")) return InterfaceKind::other;  // virtual: veth, dummy, ifb
  if (exists(dir + "/bridge") || exists(dir + "/tun_flags") || exists(dir + "/bonding")) {
    return InterfaceKind::other;
  }
  return InterfaceKind::wiredEthernet;
}

// Uses a fresh socket per call, independent of any monitor thread; errors propagate as
// std::system_error.
NetworkPath NetlinkPathMonitor::currentPath(const std::string& sysfsNetRoot) {
  Fd requests = openRouteSocket(0);
  return readPath(requests.get(), sysfsNetRoot);
}

}  // namespace tesk::platform
