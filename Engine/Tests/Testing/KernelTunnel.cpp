#include "Testing/KernelTunnel.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ovpn/TunPacketCodec.hpp"

namespace ovpn::testing {

void runInNetns(const std::string& netns, const std::function<void()>& fn) {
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
                           const std::string& gateway, int peerFd)
    : peerFd_(peerFd) {
  runInNetns(netns, [&] {
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      ::close(fd);
      return;
    }
    tunFd_ = fd;
  });
  if (tunFd_ < 0) return;
  std::string ip = "ip -n " + netns + " ";
  int rc = std::system((ip + "addr add " + address + " dev " + name + " && " + ip + "link set " +
                        name + " up && " + ip + "route add " + route + " via " + gateway)
                           .c_str());
  if (rc != 0) {
    ::close(tunFd_);
    tunFd_ = -1;
    return;
  }
  thread_ = std::thread([this] { relay(); });
}

KernelTunnel::~KernelTunnel() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (tunFd_ >= 0) ::close(tunFd_);
}

void KernelTunnel::relay() {
  // Drains up to 64 packets per wake-up in each direction, as a packet
  // bridge does, so the relay costs few system calls per packet.
  ::fcntl(tunFd_, F_SETFL, ::fcntl(tunFd_, F_GETFL) | O_NONBLOCK);
  std::vector<std::uint8_t> buf(70000);
  while (!stop_) {
    pollfd p[2] = {{tunFd_, POLLIN, 0}, {peerFd_, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 64 && (p[0].revents & POLLIN); ++i) {
      ssize_t n = ::read(tunFd_, buf.data() + 4, buf.size() - 4);
      if (n <= 0) break;
      auto family = TunPacketCodec::familyOf(ByteView(buf.data() + 4, static_cast<std::size_t>(n)));
      if (!family) continue;
      for (int k = 0; k < 4; ++k) {
        buf[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(*family >> (24 - 8 * k));
      }
      // A full descriptor drops the packet, as a real bridge would; TCP resends.
      (void)::send(peerFd_, buf.data(), static_cast<std::size_t>(n) + 4, MSG_DONTWAIT);
    }
    for (int i = 0; i < 64 && (p[1].revents & POLLIN); ++i) {
      ssize_t n = ::recv(peerFd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      auto packet = TunPacketCodec::decode(ByteView(buf.data(), static_cast<std::size_t>(n)));
      if (packet) (void)!::write(tunFd_, packet->data(), packet->size());
    }
  }
}

}  // namespace ovpn::testing
