#include "TeskPlatform/tunnel/TunPacketFlow.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "TeskPlatform/tunnel/TcpSegmentCoalescer.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"

namespace tesk::platform {

namespace {

// The largest packet a TUN device hands out (an IPv4 or IPv6 datagram's length field).
constexpr std::size_t kMaxPacket = 65535;
// Every read and write starts with a virtio-net header (IFF_VNET_HDR).
constexpr std::size_t kHeader = TcpSegmentCoalescer::kVnetHeader;
// readWaiting calls further apart than this find a quiet device (a busy stream asks again within
// microseconds).
constexpr auto quietGap = std::chrono::milliseconds(1);

std::int32_t familyOf(const std::uint8_t* packet, std::size_t size) {
  if (size == 0) return 0;
  switch (packet[0] >> 4) {
    case 4:
      return size >= 20 ? PacketFlow::familyIPv4 : 0;
    case 6:
      return size >= 40 ? PacketFlow::familyIPv6 : 0;
    default:
      return 0;
  }
}

}  // namespace

struct TunPacketFlow::Shared {
  int fd = -1;
  int wake = -1;  // eventfd: wakes the reader out of poll
  std::string name;
  int index = 0;

  std::mutex mutex;
  std::condition_variable changed;
  ReadHandler handler;
  bool closing = false;
  bool onCaller = false;    // readOnCaller(): the reader thread stays parked
  bool delivering = false;  // the reader thread is between its poll and the end of a delivery
  // A batch the reader thread read for a handler that went away: the caller's next read.
  Packets held;
  Families heldFamilies;
  // readWaiting's, one caller at a time. Read buffers are not initialised: a read touches only
  // the pages its packet lands in.
  std::unique_ptr<std::uint8_t[]> callerBuffer;
  Packets spare;  // readWaiting's: the caller's last packets, whose storage takes the next ones
  std::chrono::steady_clock::time_point lastCallerRead{};  // readWaiting's latest call
  std::thread reader;
  std::thread::id readerId;

  // Held shared while a write uses `fd`, exclusively while closing it.
  std::shared_mutex fdLock;
  bool fdClosed = false;

  std::atomic<std::uint64_t> droppedReads{0};
  std::atomic<std::uint64_t> droppedWrites{0};

  void run();
  // Reads until EAGAIN or `limit` packets, each into a packet taken from `spare` while it has
  // one; `broken` when the device failed.
  // `buffer` holds kHeader + kMaxPacket bytes.
  void readBatch(std::uint8_t* buffer, Packets& packets, Families& families, std::size_t limit,
                 Packets& spare, bool& broken);
  void wakeReader() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake, &one, sizeof one);
  }
};

void TunPacketFlow::Shared::run() {
  ::pthread_setname_np(::pthread_self(), "tesk-tun-read");
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kHeader + kMaxPacket]);
  for (;;) {
    {
      std::unique_lock lock(mutex);
      delivering = false;
      changed.notify_all();
      changed.wait(lock, [&] { return closing || (handler != nullptr && !onCaller); });
      if (closing) return;
      delivering = true;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] auto ignored = ::read(wake, &count, sizeof count);
      continue;  // re-check closing and the handler
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;

    Packets packets;
    Families families;
    Packets none;
    bool broken = false;
    readBatch(buffer.get(), packets, families, maxBatchPackets, none, broken);
    if (packets.empty()) {
      // A device deleted under us keeps polling as readable and fails every read: wait instead
      // of spinning until the owner closes the flow.
      if (broken) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return closing; });
      }
      continue;
    }

    ReadHandler deliver;
    {
      std::lock_guard lock(mutex);
      if (closing) return;
      deliver = std::exchange(handler, nullptr);
      if (!deliver) {
        // The handler went away after the poll (readOnCaller): the batch is the caller's.
        held.insert(held.end(), std::make_move_iterator(packets.begin()),
                    std::make_move_iterator(packets.end()));
        heldFamilies.insert(heldFamilies.end(), families.begin(), families.end());
        continue;
      }
    }
    deliver(std::move(packets), std::move(families));
  }
}

void TunPacketFlow::Shared::readBatch(std::uint8_t* buffer, Packets& packets, Families& families,
                                      std::size_t limit, Packets& spare, bool& broken) {
  while (packets.size() < limit) {
    const ssize_t n = ::read(fd, buffer, kHeader + kMaxPacket);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno != EAGAIN;  // EAGAIN: drained
      break;
    }
    // No offloads are turned on, so the header never announces a large segment: skip it.
    const std::size_t size = static_cast<std::size_t>(n) > kHeader ? n - kHeader : 0;
    const std::uint8_t* packet = buffer + kHeader;
    const std::int32_t family = familyOf(packet, size);
    if (family == 0) {
      ++droppedReads;
      continue;
    }
    if (spare.empty()) {
      packets.emplace_back(packet, packet + size);
    } else {
      packets.push_back(std::move(spare.back()));
      spare.pop_back();
      packets.back().assign(packet, packet + size);
    }
    families.push_back(family);
  }
}

std::unique_ptr<TunPacketFlow> TunPacketFlow::open(const std::string& namePattern) {
  auto shared = std::make_shared<Shared>();
  shared->fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (shared->fd < 0) throw TunnelNetworkError(TunnelNetworkStep::device, errno);
  auto fail = [&](int error) {
    ::close(shared->fd);
    if (shared->wake >= 0) ::close(shared->wake);
    throw TunnelNetworkError(TunnelNetworkStep::device, error);
  };
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (namePattern.size() >= IFNAMSIZ) fail(EINVAL);
  std::memcpy(request.ifr_name, namePattern.c_str(), namePattern.size());
  if (::ioctl(shared->fd, TUNSETIFF, &request) != 0) fail(errno);
  shared->name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));
  shared->index = static_cast<int>(::if_nametoindex(shared->name.c_str()));
  if (shared->index == 0) fail(errno);
  {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) fail(errno);
    ifreq queue{};
    std::memcpy(queue.ifr_name, request.ifr_name, IFNAMSIZ);
    queue.ifr_qlen = deviceQueuePackets;
    const int result = ::ioctl(control, SIOCSIFTXQLEN, &queue);
    const int error = errno;
    ::close(control);
    if (result != 0) fail(error);
  }
  shared->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (shared->wake < 0) fail(errno);
  // The reader holds the shared state, so even a close() from inside a handler (which detaches
  // it) leaves it valid until the reader has returned.
  shared->reader = std::thread([shared] { shared->run(); });
  shared->readerId = shared->reader.get_id();
  return std::unique_ptr<TunPacketFlow>(new TunPacketFlow(std::move(shared)));
}

TunPacketFlow::TunPacketFlow(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

TunPacketFlow::~TunPacketFlow() {
  close();
}

std::string TunPacketFlow::deviceName() const {
  return shared_->name;
}

int TunPacketFlow::interfaceIndex() const {
  return shared_->index;
}

void TunPacketFlow::readPackets(ReadHandler handler) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closing || shared_->onCaller) return;
  shared_->handler = std::move(handler);
  shared_->changed.notify_all();
}

bool TunPacketFlow::readOnCaller() {
  std::unique_lock lock(shared_->mutex);
  if (shared_->closing) return false;
  shared_->onCaller = true;
  shared_->handler = nullptr;
  shared_->changed.notify_all();
  // Out of its poll, and wait until it has parked: no handler runs after this returns.
  shared_->wakeReader();
  shared_->changed.wait(lock, [&] { return !shared_->delivering || shared_->closing; });
  return !shared_->closing;
}

int TunPacketFlow::readinessDescriptor() const {
  return shared_->fd;
}

bool TunPacketFlow::readWaiting(Packets& packets, Families& families) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing || !shared_->onCaller) return false;
    if (!shared_->held.empty()) {
      packets = std::exchange(shared_->held, {});
      families = std::exchange(shared_->heldFamilies, {});
      return true;
    }
  }
  // At most one chunk's packets are kept for reuse: a larger list (the held batch) shrinks back.
  Packets& spare = shared_->spare;
  for (auto& packet : packets) {
    if (spare.size() == readChunkPackets) break;
    spare.push_back(std::move(packet));
  }
  packets.clear();
  families.clear();
  if (!shared_->callerBuffer) shared_->callerBuffer.reset(new std::uint8_t[kHeader + kMaxPacket]);
  // After a quiet spell the device most likely holds one packet (a ping, a lone request): it
  // goes on at once, without a second read to find the device empty first. The caller's watch
  // is level-triggered, so packets that did wait behind it come at once in full chunks.
  const auto now = std::chrono::steady_clock::now();
  const bool quiet = now - shared_->lastCallerRead > quietGap;
  shared_->lastCallerRead = now;
  std::shared_lock lock(shared_->fdLock);
  if (shared_->fdClosed) return false;
  bool broken = false;
  shared_->readBatch(shared_->callerBuffer.get(), packets, families, quiet ? 1 : readChunkPackets,
                     spare, broken);
  return !broken || !packets.empty();
}

bool TunPacketFlow::writePackets(const Packets& packets, const Families& families) {
  if (packets.size() != families.size()) return false;
  // A runt (shorter than its version's fixed header) is a bad packet from the far end: it is
  // dropped and counted on its own, as the device would drop it, and the batch goes on. A
  // family that contradicts the packet is the caller's fault and refuses the batch.
  std::vector<TcpSegmentCoalescer::View> views;
  views.reserve(packets.size());
  std::uint64_t runts = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = packets[i];
    if (packet.empty() || packet.size() > kMaxPacket) return false;
    const int version = packet[0] >> 4;
    const std::int32_t claimed = version == 4 ? familyIPv4 : version == 6 ? familyIPv6 : 0;
    if (claimed == 0 || claimed != families[i]) return false;
    if (familyOf(packet.data(), packet.size()) == 0) {
      ++runts;
      continue;
    }
    views.emplace_back(packet.data(), packet.size());
  }
  if (runts != 0) shared_->droppedWrites += runts;
  TcpSegmentCoalescer coalescer;
  const auto& writes = coalescer.plan(views);
  std::shared_lock lock(shared_->fdLock);
  if (shared_->fdClosed) return false;
  for (const auto& write : writes) {
    std::size_t bytes = 0;
    for (const iovec& part : write) bytes += part.iov_len;
    ssize_t n;
    do {
      n = ::writev(shared_->fd, write.data(), static_cast<int>(write.size()));
    } while (n < 0 && errno == EINTR);
    // A device that is down (EIO) or has no room (EAGAIN, ENOBUFS) drops the packets, as a
    // network would.
    if (n != static_cast<ssize_t>(bytes)) shared_->droppedWrites += write.size() - 1;
  }
  return true;
}

void TunPacketFlow::close() {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closing) return;
    shared_->closing = true;
    shared_->handler = nullptr;
    shared_->changed.notify_all();
  }
  shared_->wakeReader();
  if (shared_->reader.joinable()) {
    if (std::this_thread::get_id() == shared_->readerId) {
      shared_->reader.detach();  // misuse from inside a handler: the reader ends by itself
    } else {
      shared_->reader.join();
    }
  }
  std::unique_lock lock(shared_->fdLock);
  if (shared_->fdClosed) return;
  shared_->fdClosed = true;
  ::close(shared_->fd);
  ::close(shared_->wake);
}

std::map<std::string, std::uint64_t> TunPacketFlow::dropCounters() const {
  std::map<std::string, std::uint64_t> counters{{"readDrops", droppedReads()},
                                                {"writeDrops", droppedWrites()}};
  // The device's line in the calling thread's namespace: "name: 8 receive fields, then transmit
  // bytes, packets, errs, drop...". Transmit is toward the reader.
  std::ifstream dev("/proc/thread-self/net/dev");
  std::string line;
  const std::string prefix = shared_->name + ":";
  while (std::getline(dev, line)) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, prefix.size(), prefix) != 0) continue;
    std::istringstream fields(line.substr(start + prefix.size()));
    std::uint64_t value = 0;
    for (int i = 0; i < 12 && fields >> value; ++i) {
    }
    if (fields) counters["deviceDrops"] = value;
    break;
  }
  return counters;
}

std::uint64_t TunPacketFlow::droppedReads() const {
  return shared_->droppedReads;
}

std::uint64_t TunPacketFlow::droppedWrites() const {
  return shared_->droppedWrites;
}

}  // namespace tesk::platform
