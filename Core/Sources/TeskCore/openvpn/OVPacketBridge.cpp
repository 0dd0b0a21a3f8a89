#include "TeskCore/openvpn/OVPacketBridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"

namespace tesk {

namespace {

// Linux thread names hold at most 15 characters.
constexpr const char* relayThreadName = "brenn.teskvpn.o";

[[noreturn]] void unavailable() {
  throw OVFailure(OVFailure::Kind::unavailable);
}

bool configure(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return false;
  // Linux has no SO_NOSIGPIPE: every send passes MSG_NOSIGNAL instead.
  const int size = OVPacketBridge::bufferBytes;
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
         setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

}  // namespace

// The job list of the bridge's serial queue. Shared, so that a flow handler can hand over a
// batch without holding the relay (and with it the flow) on the flow's thread.
class JobQueue {
 public:
  explicit JobQueue(int wakeFD) : wakeFD_(wakeFD) {}
  ~JobQueue() { ::close(wakeFD_); }

  int wakeFD() const { return wakeFD_; }

  // Queues `job` unless the queue has ended; false when it has.
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (exited_) return false;
      jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFD_, &one, sizeof one);
    return true;
  }

  std::deque<std::function<void()>> take(bool exit) {
    std::deque<std::function<void()>> jobs;
    std::lock_guard lock(mutex_);
    if (exit) exited_ = true;
    jobs.swap(jobs_);
    return jobs;
  }

 private:
  const int wakeFD_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool exited_ = false;
};

// The bridge's state and its serial queue. The fields after `thread_` are touched only on the
// queue's thread, which keeps the relay alive while it runs. Flow handlers hold only the job
// queue, weakly, so the relay (and the flow it holds) is never released on the flow's thread.
class OVPacketBridge::Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure, int engineFD,
        int relayFD, int wakeFD)
      : flow_(std::move(flow)),
        failure_(std::move(failure)),
        engineFD_(engineFD),
        relayFD_(relayFD),
        jobs_(std::make_shared<JobQueue>(wakeFD)) {}

  ~Relay() {
    if (!closed_) {
      ::close(engineFD_);
      ::close(relayFD_);
    }
    if (failureThread_.joinable()) {
      if (failureThread_.get_id() == std::this_thread::get_id()) {
        failureThread_.detach();
      } else {
        failureThread_.join();
      }
    }
  }

  void launch() {
    thread_ = std::thread([self = shared_from_this()] { self->loop(); });
  }

  // Ends the queue after the jobs already queued and waits for its thread.
  void shutdown() {
    post([this] { quit_ = true; });
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void post(std::function<void()> job) { jobs_->post(std::move(job)); }

  // Runs `fn` on the queue and waits for it; passes its exception on.
  template <class F>
  auto sync(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    std::packaged_task<R()> task(std::move(fn));
    auto future = task.get_future();
    // After the queue has ended nothing else touches the state: run it here.
    if (!jobs_->post([&task] { task(); })) task();
    return future.get();
  }

  std::int32_t engineDescriptor() const { return closed_ ? -1 : engineFD_; }

  void start() {
    if (started_ || closed_) unavailable();
    running_ = true;
    started_ = true;
    sourceActive_ = true;
    if (running_) askFlow();
  }

  std::optional<OVTrafficSnapshot> traffic(const std::string& attemptID) const {
    if (!running_ || closed_) return std::nullopt;
    return OVTrafficSnapshot(attemptID, uploadedBytes_, downloadedBytes_);
  }

  void close() {
    if (closed_) return;
    running_ = false;
    closed_ = true;
    sourceActive_ = false;
    ::close(engineFD_);
    ::close(relayFD_);
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), relayThreadName);
    const int wakeFD = jobs_->wakeFD();
    while (!quit_) {
      pollfd fds[2] = {{wakeFD, POLLIN, 0}, {sourceActive_ ? relayFD_ : -1, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wakeFD, &count, sizeof count);
      }
      for (auto& job : jobs_->take(false)) job();
      if (sourceActive_ && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) engineToSystem();
    }
    for (auto& job : jobs_->take(true)) job();  // synchronous callers must not wait forever
  }

  void askFlow() {
    std::weak_ptr<JobQueue> weak = jobs_;
    Relay* relay = this;  // jobs run only on the queue's thread, which keeps the relay alive
    flow_->readPackets(
        [weak, relay](OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols) {
          if (auto jobs = weak.lock()) {
            jobs->post([relay, packets = std::move(packets), protocols = std::move(protocols)] {
              relay->systemToEngine(packets, protocols);
            });
          }
        });
  }

  // Takes up to maxDatagramsPerEvent datagrams in one system call and hands them to the flow in
  // one batch.
  void engineToSystem() {
    if (!running_) return;
    constexpr std::size_t slot = OVPacketCodec::maxDatagramBytes;
    if (!readBuffer_) {
      // Not value-initialised: only the pages datagrams land in are ever touched.
      readBuffer_.reset(new std::uint8_t[slot * maxDatagramsPerEvent]);
    }
    mmsghdr messages[maxDatagramsPerEvent];
    iovec vectors[maxDatagramsPerEvent];
    for (int i = 0; i < maxDatagramsPerEvent; ++i) {
      vectors[i] = {readBuffer_.get() + static_cast<std::size_t>(i) * slot, slot};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int received;
    do {
      received = ::recvmmsg(relayFD_, messages, maxDatagramsPerEvent, MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) fail();
      return;
    }
    OVPacketFlow::Packets packets;
    OVPacketFlow::Protocols protocols;
    packets.reserve(static_cast<std::size_t>(received));
    protocols.reserve(static_cast<std::size_t>(received));
    std::uint64_t bytes = 0;
    for (int i = 0; i < received; ++i) {
      const std::size_t length = messages[i].msg_len;
      if (length == 0 || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        fail();
        return;
      }
      std::pair<std::vector<std::uint8_t>, std::int32_t> decoded;
      try {
        decoded = OVPacketCodec::decode(std::span<const std::uint8_t>(
            readBuffer_.get() + static_cast<std::size_t>(i) * slot, length));
      } catch (const OVFailure&) {
        fail();
        return;
      }
      bytes += decoded.first.size();
      packets.push_back(std::move(decoded.first));
      protocols.push_back(decoded.second);
    }
    if (packets.empty()) return;
    if (!flow_->writePackets(packets, protocols)) {
      fail();
      return;
    }
    downloadedBytes_ += bytes;
  }

  // Frames the batch and sends it in as few system calls as the engine's socket allows.
  void systemToEngine(const OVPacketFlow::Packets& packets,
                      const OVPacketFlow::Protocols& protocols) {
    if (!running_) return;
    if (packets.size() > maxBatchPackets || packets.size() != protocols.size()) {
      fail();
      return;
    }
    std::vector<std::vector<std::uint8_t>> datagrams;
    datagrams.reserve(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      try {
        datagrams.push_back(OVPacketCodec::encode(packets[i], protocols[i]));
      } catch (const OVFailure&) {
        fail();
        return;
      }
    }
    constexpr std::size_t chunk = maxDatagramsPerEvent;
    std::size_t next = 0;
    while (next < datagrams.size()) {
      const std::size_t count = std::min(chunk, datagrams.size() - next);
      mmsghdr messages[chunk];
      iovec vectors[chunk];
      for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = {datagrams[next + i].data(), datagrams[next + i].size()};
        messages[i] = {};
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(relayFD_, messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
      if (sent > 0) {
        for (int i = 0; i < sent; ++i)
          uploadedBytes_ += packets[next + static_cast<std::size_t>(i)].size();
        next += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        ++next;  // congestion toward the engine: drop this packet, never block
      } else {
        fail();
        return;
      }
    }
    if (running_) askFlow();
  }

  void fail() {
    if (!running_) return;
    running_ = false;
    sourceActive_ = false;
    // Off the queue, so the action may call back into the bridge or the engine freely.
    failureThread_ = std::thread(failure_);
  }

  std::shared_ptr<OVPacketFlow> flow_;
  std::function<void()> failure_;
  const int engineFD_;
  const int relayFD_;
  std::shared_ptr<JobQueue> jobs_;
  std::thread thread_;
  // The queue's own state.
  bool quit_ = false;
  bool sourceActive_ = false;
  bool running_ = false;
  bool started_ = false;
  bool closed_ = false;
  std::uint64_t uploadedBytes_ = 0;             // from the system to the engine
  std::uint64_t downloadedBytes_ = 0;           // from the engine to the system
  std::unique_ptr<std::uint8_t[]> readBuffer_;  // maxDatagramsPerEvent datagram slots
  std::thread failureThread_;
};

OVPacketBridge::OVPacketBridge(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) unavailable();
  if (!configure(pair[0]) || !configure(pair[1])) {
    ::close(pair[0]);
    ::close(pair[1]);
    unavailable();
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    unavailable();
  }
  relay_ = std::make_shared<Relay>(std::move(flow), std::move(failure), pair[0], pair[1], wake);
  try {
    relay_->launch();
  } catch (const std::system_error&) {
    relay_.reset();  // closes the descriptors
    unavailable();
  }
}

OVPacketBridge::~OVPacketBridge() {
  relay_->shutdown();
}

std::int32_t OVPacketBridge::engineDescriptor() const {
  return relay_->sync([relay = relay_.get()] { return relay->engineDescriptor(); });
}

void OVPacketBridge::start() {
  relay_->sync([relay = relay_.get()] { relay->start(); });
}

std::optional<OVTrafficSnapshot> OVPacketBridge::traffic(const std::string& attemptID) const {
  return relay_->sync([relay = relay_.get(), &attemptID] { return relay->traffic(attemptID); });
}

void OVPacketBridge::closeAfterEngineStopped() {
  relay_->sync([relay = relay_.get()] { relay->close(); });
}

}  // namespace tesk
