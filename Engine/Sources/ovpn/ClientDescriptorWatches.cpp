// The host's descriptor watches on the session's loop, and the tunnel's hand-offs to them.
#include "ovpn/Client.hpp"

#include <poll.h>
#include <asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <utility>

namespace ovpn {
namespace {

// poll(2)'s answer for `fd` right now: the events it reports, 0 for none.
short pollNow(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r > 0 ? p.revents : 0;
}

}  // namespace

// One host descriptor watched on the loop. Touched only on the loop's thread; the handlers hold it
// by shared_ptr, so an action that ends its own watch leaves them a valid (inactive) object.
struct Client::Watch {
  Watch(asio::io_context& io, int fd) : descriptor(io), fd(fd) {}
  asio::posix::stream_descriptor descriptor;  // in the loop's poll set; released, never closed
  const int fd;
  bool active = true;
  bool readArmed = false;   // a readiness wait or a re-run is pending
  bool writeArmed = false;  // a writability wait or its run is pending
  // Held by pointer so that an action may replace it while it runs.
  std::shared_ptr<const std::function<void()>> ready;
  std::function<void()> writable;

  void end() {
    active = false;
    asio::error_code ec;
    descriptor.cancel(ec);
    descriptor.release();
  }
};

bool Client::onLoopThread() const {
  return loopThread_.load() == std::this_thread::get_id();
}

bool Client::watch_descriptor(int fd, std::function<void()> ready) {
  if (!onLoopThread() || ended_ || fd < 0 || !ready) return false;
  if ((pollNow(fd, POLLIN) & POLLNVAL) != 0) return false;
  auto action = std::make_shared<const std::function<void()>>(std::move(ready));
  if (auto found = watches_.find(fd); found != watches_.end()) {
    found->second->ready = std::move(action);
    return true;
  }
  auto watch = std::make_shared<Watch>(io_, fd);
  asio::error_code ec;
  watch->descriptor.assign(fd, ec);
  if (ec) return false;
  watch->ready = std::move(action);
  watches_.emplace(fd, watch);
  armWatch(watch, false);
  return true;
}

bool Client::when_descriptor_writable(int fd, std::function<void()> ready) {
  if (!onLoopThread() || !ready) return false;
  auto found = watches_.find(fd);
  if (found == watches_.end()) return false;
  found->second->writable = std::move(ready);
  armWatch(found->second, true);
  return true;
}

void Client::unwatch_descriptor(int fd) {
  if (!onLoopThread()) return;
  auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  found->second->end();
  watches_.erase(found);
  if (fd == tunnelPeer_) tunnelPeer_ = -1;
}

void Client::tunnel_descriptor_fed() {
  if (onLoopThread()) tunnelFed_ = true;
}

void Client::tunnel_peer_descriptor(int fd) {
  if (onLoopThread()) tunnelPeer_ = fd;
}

void Client::runWatchAction(const std::shared_ptr<Watch>& watch) {
  const auto action = watch->ready;  // the action may replace it
  tunnelFed_ = false;
  inWatchAction_ = true;
  (*action)();
  inWatchAction_ = false;
  readFedTunnel();
}

void Client::readFedTunnel() {
  if (std::exchange(tunnelFed_, false) && tun_ && !ended_) tun_->readNow();
}

void Client::armWatch(const std::shared_ptr<Watch>& watch, bool write) {
  bool& armed = write ? watch->writeArmed : watch->readArmed;
  if (!watch->active || armed) return;
  armed = true;
  // Level-triggered although the loop's poll set is edge-triggered: every wait re-registers the
  // descriptor (EPOLL_CTL_MOD), which reports a readiness that is already there at once.
  watch->descriptor.async_wait(write ? asio::posix::stream_descriptor::wait_write
                                     : asio::posix::stream_descriptor::wait_read,
                               [this, watch, write](const asio::error_code& ec) {
                                 (write ? watch->writeArmed : watch->readArmed) = false;
                                 if (ec == asio::error::operation_aborted || !watch->active) return;
                                 if (write) {
                                   if (auto action = std::exchange(watch->writable, nullptr)) {
                                     inWatchAction_ = true;
                                     action();
                                     inWatchAction_ = false;
                                   }
                                   readFedTunnel();
                                   return;
                                 }
                                 // What the action fed goes on before this watch re-registers.
                                 runWatchAction(watch);
                                 armWatch(watch, false);
                               });
}

void Client::tunWritten() {
  // The far end has the packets now: its host relays them in this turn. Its watch stays armed;
  // the loop's poll does not report the readiness the action took away.
  if (inWatchAction_ || tunnelPeer_ < 0 || ended_) return;
  auto found = watches_.find(tunnelPeer_);
  if (found == watches_.end() || !found->second->active) return;
  const auto watch = found->second;  // the action may end the watch
  runWatchAction(watch);
}

void Client::endWatches() {
  for (auto& [fd, watch] : watches_) watch->end();
  watches_.clear();
}

}  // namespace ovpn
