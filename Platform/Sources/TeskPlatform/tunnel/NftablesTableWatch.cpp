#include "TeskPlatform/tunnel/NftablesTableWatch.hpp"

#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "TeskPlatform/network/OwnedFd.hpp"
#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

Log& log() {
  static Log instance("TeskVPN", "tunnel-network");
  return instance;
}

// The kernel's number of NFT_MSG_DESTROYTABLE (Linux 6.3), which older headers lack; kernels
// that have it notify its removals as NFT_MSG_DELTABLE, it is only looked for in case one does
// not.
constexpr int kDestroyTable = 26;
// Room for the notifications of a large ruleset's flush before the queue runs over (an overrun
// only costs a look at the table).
constexpr int kReceiveBufferBytes = 1 << 20;

using Fd = OwnedFd;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

Fd subscribe() {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
  if (fd.get() < 0) throwErrno("nftables notification socket");
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throwErrno("nftables notification bind");
  }
  const int group = NFNLGRP_NFTABLES;
  if (::setsockopt(fd.get(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
    throwErrno("nftables notification group");
  }
  // A smaller buffer than asked for only means an overrun sooner.
  const int bytes = kReceiveBufferBytes;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return fd;
}

// Whether `header` says that a table of our name in family inet was made or removed.
bool aboutOurTable(const nlmsghdr* header) {
  if ((header->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return false;
  const int type = header->nlmsg_type & 0xff;
  if (type != NFT_MSG_NEWTABLE && type != NFT_MSG_DELTABLE && type != kDestroyTable) return false;
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) return false;
  const auto* family = static_cast<const nfgenmsg*>(NLMSG_DATA(header));
  if (family->nfgen_family != NFPROTO_INET) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header);
  std::size_t at = NLMSG_LENGTH(sizeof(nfgenmsg));
  at = NLMSG_ALIGN(at);
  const std::size_t name = std::strlen(LeakBlockingPolicy::tableName);
  while (at + NLA_HDRLEN <= header->nlmsg_len) {
    nlattr attribute;
    std::memcpy(&attribute, bytes + at, sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > header->nlmsg_len) break;
    if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_TABLE_NAME) {
      const std::size_t length = attribute.nla_len - NLA_HDRLEN;
      const char* text = reinterpret_cast<const char*>(bytes + at + NLA_HDRLEN);
      return ::strnlen(text, length) == name &&
             std::memcmp(text, LeakBlockingPolicy::tableName, name) == 0;
    }
    at += NLA_ALIGN(attribute.nla_len);
  }
  return false;
}

}  // namespace

struct NftablesTableWatch::Shared {
  Handler handler;
  std::atomic<bool> cancelled{false};
  Fd events;
  Fd wake;
  std::thread thread;
  // Held while `thread` is being assigned, so the thread (which may call cancel() from a report
  // at once) never reads it half-written.
  std::mutex threadAssignment;
  bool started = false;

  void report(int error) {
    if (!cancelled.load(std::memory_order_acquire) && handler) handler(error);
  }

  // What one wake-up found queued: whether any of it was about our table; an errno when the
  // socket broke.
  int drain(std::vector<char>& buffer, bool& ours) {
    for (;;) {
      const ssize_t got = ::recv(events.get(), buffer.data(), buffer.size(), 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == ENOBUFS) {
          ours = true;  // some were lost: ours may have been among them
          continue;
        }
        return errno;
      }
      int length = static_cast<int>(got);
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
           header = NLMSG_NEXT(header, length)) {
        if (aboutOurTable(header)) ours = true;
      }
    }
  }

  void run(std::string label) {
    { std::lock_guard wait(threadAssignment); }
    ::pthread_setname_np(::pthread_self(), label.substr(0, 15).c_str());
    std::vector<char> buffer(65536);
    while (!cancelled.load(std::memory_order_acquire)) {
      pollfd fds[2] = {{events.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        log().error("the nftables watch stopped: poll: ", std::strerror(error));
        report(error);
        return;
      }
      if (fds[1].revents != 0 || cancelled.load(std::memory_order_acquire)) return;
      bool ours = false;
      if (const int error = drain(buffer, ours); error != 0) {
        log().error("the nftables watch stopped: ", std::strerror(error));
        report(error);
        return;
      }
      if (ours) report(0);
    }
  }
};

NftablesTableWatch::NftablesTableWatch() : shared_(std::make_shared<Shared>()) {}

NftablesTableWatch::~NftablesTableWatch() {
  cancel();
}

void NftablesTableWatch::start(std::string label, Handler changed) {
  if (shared_->started || shared_->cancelled.load()) return;
  Fd events = subscribe();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) throwErrno("eventfd");
  shared_->events = std::move(events);
  shared_->wake = std::move(wake);
  shared_->handler = std::move(changed);
  shared_->started = true;
  auto shared = shared_;
  // The thread holds the shared state, so a watch destroyed from inside its own report leaves
  // the thread a valid state to finish with.
  std::lock_guard assigning(shared_->threadAssignment);
  shared_->thread = std::thread([shared, label = std::move(label)] { shared->run(label); });
}

void NftablesTableWatch::cancel() {
  if (shared_->cancelled.exchange(true)) return;
  if (!shared_->started) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(shared_->wake.get(), &one, sizeof one);
  if (shared_->thread.get_id() == std::this_thread::get_id()) {
    shared_->thread.detach();  // cancelled from inside a report: the thread ends after it
  } else if (shared_->thread.joinable()) {
    shared_->thread.join();
  }
}

PacketFilterWatchFactory NftablesTableWatch::factory() {
  return
      []() -> std::unique_ptr<PacketFilterWatch> { return std::make_unique<NftablesTableWatch>(); };
}

}  // namespace tesk::platform
