// The client's life: configuration, credentials, connect()'s loop, its clock and the session's end.
#include "ovpn/Client.hpp"

#include <asio/post.hpp>

#include <chrono>
#include <string>

namespace ovpn {
namespace {

bool plainText(const std::string& s, std::size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s) {
    if (c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

}  // namespace

Client::Client() = default;

Client::~Client() {
  // A connect() still running on another thread is the caller's fault; the
  // loop is at least told to end.
  io_.stop();
}

EvalConfig Client::eval_config(const Config& config) {
  EvalConfig r;
  if (!config.protoOverride.empty() && config.protoOverride != "tcp") {
    r.error = true;
    r.message = "only TCP is supported";
    return r;
  }
  if (!config.compressionMode.empty() && config.compressionMode != "no") {
    r.error = true;
    r.message = "compression is not supported";
    return r;
  }
  std::string error;
  auto profile = Profile::parse(config.content, error);
  if (!profile) {
    r.error = true;
    r.message = error;
    return r;
  }
  config_ = config;
  r.remoteHost = profile->remoteHost;
  r.remotePort = profile->remotePort;
  profile_ = std::move(profile);
  return r;
}

Status Client::provide_creds(const ProvideCreds& creds) {
  if (!plainText(creds.username, 4096) || !plainText(creds.password, 4096)) {
    return {true, "", "user name and password must be 1 to 4096 bytes without line breaks"};
  }
  creds_ = creds;
  return {};
}

const std::string& Client::tls_server_name() const {
  static const std::string kEmpty;
  return profile_ ? profile_->verifyName : kEmpty;
}

int Client::tls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  int rc = mbedtls_ssl_setup(ssl, conf);
  if (rc != 0 || tls_server_name().empty()) return rc;
  return mbedtls_ssl_set_hostname(ssl, tls_server_name().c_str());
}

void Client::stop() {
  stopRequested_.store(true);
  asio::post(io_, [this] { end(std::nullopt); });
}

Status Client::connect() {
  if (used_.exchange(true)) return {true, "", "connect() runs once per client"};
  if (!profile_ || !creds_) return {true, "", "configuration and credentials are required"};
  loopThread_ = std::this_thread::get_id();
  if (!stopRequested_.load()) {
    deadlineTimer_ = std::make_unique<LoopTimer>(io_);
    clockTimer_ = std::make_unique<asio::steady_timer>(io_);
    connectTimer_ = std::make_unique<LoopTimer>(io_);
    lingerTimer_ = std::make_unique<asio::steady_timer>(io_);
    clockWakeTimer_ = std::make_unique<LoopTimer>(io_);
    // Only while a test holds the clock (0 otherwise). The waker only posts: it is called under
    // the clock's lock, which `settled` takes.
    clockWaker_ = LoopClock::addWaker([this](std::function<void()> settled) {
      asio::post(io_, [this, settled = std::move(settled)]() mutable {
        wakeForClock(std::move(settled));
      });
    });
    TransportHost& transportHost = *this;
    transport_ = std::make_unique<TcpTransport>(io_, transportHost, config_.socketMark);
    asio::post(io_, [this] {
      if (ended_) return;
      if (config_.clockTickMS > 0) scheduleClockTick();
      if (config_.connTimeout > 0) {
        connectTimer_->expires_after(std::chrono::seconds(config_.connTimeout));
        connectTimer_->async_wait([this](const asio::error_code& ec) {
          if (!ec) onConnectionTimeout();
        });
      }
      emit("RESOLVE");
      if (!ended_) transport_->start(profile_->remoteHost, profile_->remotePort);
    });
    io_.run();
    LoopClock::removeWaker(clockWaker_);
    clockWaker_ = 0;
  }
  ended_ = true;
  // A handshake job still running finishes first (milliseconds, at the usual priority from now
  // on); its completion finds the session ended.
  handshakeThread_.reset();
  tun_.reset();
  endWatches();
  if (transport_) transport_->close();
  session_.reset();
  // Let the cancelled operations finish here, on the thread that ran them.
  io_.restart();
  io_.poll();
  loopThread_ = std::thread::id();
  tun_builder_teardown(true);
  emit("DISCONNECTED");
  if (failedWithError_) return {true, "", failureMessage_};
  return {};
}

void Client::scheduleClockTick() {
  clockTimer_->expires_after(std::chrono::milliseconds(config_.clockTickMS));
  clockTimer_->async_wait([this](const asio::error_code& ec) {
    if (ec || ended_) return;
    clock_tick();
    if (!ended_) scheduleClockTick();
  });
}

void Client::armDeadline() {
  if (ended_ || !deadlineTimer_) return;
  std::optional<TimePoint> next;
  auto consider = [&next](std::optional<TimePoint> deadline) {
    if (deadline && (!next || *deadline < *next)) next = deadline;
  };
  if (session_) {
    const auto deadline = session_->nextDeadline();
    // Work due now goes on in the loop's next turns, which arm the timer again once it is done.
    if (deadline == TimePoint::min()) {
      continuePausedWork();
      return;
    }
    consider(deadline);
  }
  consider(data_.nextExpiry());
  if (connected_ && keepalive_) consider(keepalive_->nextCheck());
  if (!next || (deadlineArmed_ && deadlineTimer_->expiry() <= *next)) return;
  // Replacing the wait cancels it, unless it has completed already and only waits for its turn
  // to run: the arming count tells that late completion to do nothing.
  deadlineTimer_->expires_at(*next);
  deadlineArmed_ = true;
  deadlineTimer_->async_wait([this, arming = ++deadlineArming_](const asio::error_code& ec) {
    if (ec || arming != deadlineArming_) return;
    deadlineArmed_ = false;
    onDeadline();
  });
}

void Client::wakeForClock(std::function<void()> settled) {
  if (ended_) {
    settled();
    return;
  }
  // A timer due before every other makes the reactor take the time again and collect, in the same
  // pass, every timer whose time came; `settled` is posted behind their handlers.
  clockWakeTimer_->expires_at(LoopClock::time_point{});
  clockWakeTimer_->async_wait(
      [this, settled = std::move(settled)](const asio::error_code&) { asio::post(io_, settled); });
}

void Client::onDeadline() {
  if (ended_) return;
  // A stop whose post could not be made (out of memory) still ends the run here.
  if (stopRequested_.load()) {
    end(std::nullopt);
    return;
  }
  auto now = LoopClock::now();
  if (session_) session_->tick(now);
  continuePausedWork();
  data_.expire(now);
  keepalive(now);
  armDeadline();
}

void Client::onConnectionTimeout() {
  if (ended_ || connected_) return;
  if (pause_on_connection_timeout()) return;
  end(SessionFailure{"CONNECTION_TIMEOUT", true, Stat::ConnectionTimeout,
                     "not connected within " + std::to_string(config_.connTimeout) + " s"});
}

void Client::end(std::optional<SessionFailure> failure) {
  if (ended_) return;
  const bool sayExit = !failure && connected_ && ccExit_ && session_ && transport_;
  ended_ = true;
  if (tun_) tun_->stop();
  if (deadlineTimer_) deadlineTimer_->cancel();
  if (clockWakeTimer_) clockWakeTimer_->cancel();
  if (clockTimer_) clockTimer_->cancel();
  if (connectTimer_) connectTimer_->cancel();
  if (failure) {
    if (failure->stat) stats_.add(*failure->stat);
    failedWithError_ = true;
    failureMessage_ = failure->event + (failure->info.empty() ? "" : ": " + failure->info);
    log({failureMessage_});
    emit(failure->event, true, failure->fatal, failure->info);
  }
  if (sayExit) {
    // Tell the server we leave, and give the packet a moment on the wire: a
    // server that sees the connection close first drops what it has not
    // processed yet. The linger stays well inside stop()'s 100 ms promise.
    exiting_ = true;
    session_->sendExit(LoopClock::now());
    exiting_ = false;
    lingerTimer_->expires_after(kExitLinger);
    lingerTimer_->async_wait([this](const asio::error_code&) {
      // Also when cancelled: the session is over either way.
      transport_->close();
      io_.stop();
    });
    return;
  }
  if (transport_) transport_->close();
  io_.stop();
}

}  // namespace ovpn
