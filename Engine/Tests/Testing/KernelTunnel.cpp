#include "Testing/KernelTunnel.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "ovpn/Client.hpp"
#include "ovpn/TunPacketCodec.hpp"

namespace ovpn::testing {

void runInNetns(const std::string& netns, const std::function<void()>& fn) {
  if (netns.empty()) {
    fn();
    return;
  }
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
}

KernelTunnel::KernelTunnel(const std::string& netns, const std::string& name,
                           const std::string& address, const std::string& route,
                           const std::string& gateway, int peerFd, Client* loop)
    : slots_(new std::uint8_t[kBatch * kSlot]), peerFd_(peerFd) {
  runInNetns(netns, [&] {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      return;
    }
    tunFd_ = fd;
  });
  if (tunFd_ < 0) return;
  std::string ip = netns.empty() ? "ip " : "ip -n " + netns + " ";
  int rc = std::system((ip + "addr add " + address + " dev " + name + " && " + ip + "link set " +
                        name + " up && " + ip + "route add " + route + " via " + gateway)
                           .c_str());
  ::fcntl(tunFd_, F_SETFL, ::fcntl(tunFd_, F_GETFL) | O_NONBLOCK);
  if (loop) {
    loop_ = loop;
    if (rc != 0 || !loop->watch_descriptor(tunFd_, [this] { fromDevice(); }) ||
        !loop->watch_descriptor(peerFd_, [this] { fromPeer(); })) {
      loop->unwatch_descriptor(tunFd_);
      ::close(tunFd_);
      tunFd_ = -1;
      return;
    }
    loop->tunnel_peer_descriptor(peerFd_);  // what the engine writes goes on in the same turn
    return;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (rc != 0 || wakeFd_ < 0) {
    ::close(tunFd_);
    tunFd_ = -1;
    return;
  }
  thread_ = std::thread([this] { relay(); });
}

KernelTunnel::~KernelTunnel() {
  stop_ = true;
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (tunFd_ >= 0) ::close(tunFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void KernelTunnel::relay() {
  while (!stop_) {
    // No time-out: like the service's flow, an idle relay sleeps until a packet (or the stop)
    // comes, so the benchmark's round trips see no wake-ups of the relay's own.
    pollfd p[3] = {{tunFd_, POLLIN, 0}, {peerFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 3, -1) <= 0) continue;
    if (p[0].revents & POLLIN) fromDevice();
    if (p[1].revents & POLLIN) fromPeer();
  }
}

// Up to kBatch packets per wake-up in each direction, and one system call for
// them on the socket pair's side; toward the device, runs of one TCP flow go
// out joined (IFF_VNET_HDR), as the service's packet flow writes them.
void KernelTunnel::fromDevice() {
  constexpr std::size_t kVnet = tesk::platform::TcpSegmentCoalescer::kVnetHeader;
  auto slot = [&](int i) { return slots_.get() + static_cast<std::size_t>(i) * kSlot + kRoom; };
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  // As the service's flow does: after a quiet spell the lone packet goes on without a second
  // read that finds the device empty; the level-triggered wait brings back any that waited.
  const auto now = std::chrono::steady_clock::now();
  const int limit = now - lastDeviceRead_ > std::chrono::milliseconds(1) ? 1 : kBatch;
  lastDeviceRead_ = now;
  int count = 0;
  while (count < limit) {
    // The device puts a virtio-net header before each packet; the four
    // bytes of our own header go over its end.
    ssize_t n = ::read(tunFd_, slot(count) + 4 - kVnet, kSlot - kRoom - 4 + kVnet);
    if (n <= static_cast<ssize_t>(kVnet)) break;
    n -= static_cast<ssize_t>(kVnet);
    auto family = TunPacketCodec::familyOf(ByteView(slot(count) + 4, static_cast<std::size_t>(n)));
    if (!family) continue;
    for (int k = 0; k < 4; ++k) {
      slot(count)[k] = static_cast<std::uint8_t>(*family >> (24 - 8 * k));
    }
    iov[count] = {slot(count), static_cast<std::size_t>(n) + 4};
    msgs[count] = {};
    msgs[count].msg_hdr.msg_iov = &iov[count];
    msgs[count].msg_hdr.msg_iovlen = 1;
    ++count;
  }
  // A full descriptor drops the rest, as a real bridge would; TCP resends.
  for (int sent = 0; sent < count;) {
    int r = ::sendmmsg(peerFd_, msgs + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (r <= 0) break;
    sent += r;
    if (loop_) loop_->tunnel_descriptor_fed();  // the engine reads them in this turn
  }
}

void KernelTunnel::fromPeer() {
  auto slot = [&](int i) { return slots_.get() + static_cast<std::size_t>(i) * kSlot + kRoom; };
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {slot(i), kSlot - kRoom};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = ::recvmmsg(peerFd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
  packets_.clear();
  for (int i = 0; i < got; ++i) {
    auto packet = TunPacketCodec::decode(ByteView(slot(i), msgs[i].msg_len));
    if (packet) packets_.emplace_back(packet->data(), packet->size());
  }
  for (const auto& w : coalescer_.plan(packets_)) {
    (void)!::writev(tunFd_, w.data(), static_cast<int>(w.size()));
  }
}

}  // namespace ovpn::testing
