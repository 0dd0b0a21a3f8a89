#include "ovpn/Client.hpp"

#include <mbedtls/platform_util.h>
#include <poll.h>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <ctime>

#include "ovpn/TunSetup.hpp"

namespace ovpn {
namespace {

constexpr const char* kPeerCiphers = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305";
// IV_PROTO bits: 1 DATA_V2 with peer-id, 2 push without waiting for
// PUSH_REQUEST, 3 data keys by the TLS exporter, 7 EXIT over the control
// channel and protocol-flags.
constexpr int kIvProto = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 7);

// The keepalive ping and the OCC prefix (fixed payloads of the protocol).
constexpr std::uint8_t kPingPayload[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                           0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
constexpr std::uint8_t kOccPrefix[16] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                                         0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};

bool startsWith(ByteView data, const std::uint8_t (&prefix)[16]) {
  return data.size() >= 16 && std::equal(prefix, prefix + 16, data.begin());
}

bool plainText(const std::string& s, std::size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (char c : s) {
    if (c == '\0' || c == '\n' || c == '\r') return false;
  }
  return true;
}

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

int Client::stats_n() {
  return Stats::kCount;
}

std::string Client::stats_name(int index) {
  const char* n = Stats::name(index);
  return n ? n : "";
}

long long Client::stats_value(int index) const {
  return stats_.value(index);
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

std::string Client::peerInfo() const {
  std::string p;
  p += "IV_VER=tesk-engine-0.1\n";
  p += "IV_PLAT=linux\n";
  int proto = kIvProto;
  if (!config_.tlsKeyExport) proto &= ~(1 << 3);
  p += "IV_PROTO=" + std::to_string(proto) + "\n";
  p += "IV_NCP=2\n";
  p += std::string("IV_CIPHERS=") + kPeerCiphers + "\n";
  p += "IV_TCPNL=1\n";
  if (!config_.guiVersion.empty()) p += "IV_GUI_VER=" + config_.guiVersion + "\n";
  if (!config_.hwAddrOverride.empty()) p += "IV_HWADDR=" + config_.hwAddrOverride + "\n";
  return p;
}

void Client::stop() {
  stopRequested_.store(true);
  asio::post(io_, [this] { end(std::nullopt); });
}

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

Status Client::connect() {
  if (used_.exchange(true)) return {true, "", "connect() runs once per client"};
  if (!profile_ || !creds_) return {true, "", "configuration and credentials are required"};
  loopThread_ = std::this_thread::get_id();
  if (!stopRequested_.load()) {
    tickTimer_ = std::make_unique<asio::steady_timer>(io_);
    connectTimer_ = std::make_unique<asio::steady_timer>(io_);
    lingerTimer_ = std::make_unique<asio::steady_timer>(io_);
    TransportHost& transportHost = *this;
    transport_ = std::make_unique<TcpTransport>(io_, transportHost, config_.socketMark);
    asio::post(io_, [this] {
      if (ended_) return;
      scheduleTick();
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
  }
  ended_ = true;
  // A handshake job still running finishes first (milliseconds); its completion finds the
  // session ended.
  handshakeThread_.reset();
  tun_.reset();
  for (auto& [fd, watch] : watches_) watch->end();
  watches_.clear();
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

void Client::scheduleTick() {
  unsigned period = config_.clockTickMS > 0 ? config_.clockTickMS : 100;
  tickTimer_->expires_after(std::chrono::milliseconds(period));
  tickTimer_->async_wait([this](const asio::error_code& ec) {
    if (!ec) onTick();
  });
}

void Client::onTick() {
  if (ended_) return;
  if (config_.clockTickMS > 0) clock_tick();
  if (stopRequested_.load()) {
    end(std::nullopt);
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (session_) session_->tick(now);
  continuePausedWork();
  data_.expire(now);
  keepalive(now);
  if (!ended_) scheduleTick();
}

void Client::onConnectionTimeout() {
  if (ended_ || connected_) return;
  if (pause_on_connection_timeout()) return;
  end(SessionFailure{"CONNECTION_TIMEOUT", true, Stat::ConnectionTimeout,
                     "not connected within " + std::to_string(config_.connTimeout) + " s"});
}

void Client::emit(const std::string& name, bool error, bool fatal, const std::string& info) {
  Event e;
  e.name = name;
  e.error = error;
  e.fatal = fatal;
  e.info = info;
  event(e);
}

void Client::end(std::optional<SessionFailure> failure) {
  if (ended_) return;
  const bool sayExit = !failure && connected_ && ccExit_ && session_ && transport_;
  ended_ = true;
  if (tun_) tun_->stop();
  if (tickTimer_) tickTimer_->cancel();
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
    session_->sendExit(std::chrono::steady_clock::now());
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

// --- SessionHost

void Client::sessionSend(Bytes packet) {
  if (!transport_ || (ended_ && !exiting_)) return;
  if (!transport_->send(packet)) {
    stats_.add(Stat::ControlCongestionDrop);
    return;
  }
  stats_.add(Stat::PacketsOut);
}

void Client::sessionProgress(const std::string& name) {
  emit(name);
}

bool Client::sessionPushed(const PushOptions& options) {
  emit("ASSIGN_IP");
  if (ended_) return false;
  if (options.compression) {
    end(SessionFailure{"COMPRESS_ERROR", true, std::nullopt,
                       "server asked for compression: " + *options.compression});
    return false;
  }
  cipher_ = DataChannel::cipherFromName(options.cipher);
  if (!cipher_) {
    end(SessionFailure{"CIPHER_NOT_SUPPORTED", true, std::nullopt,
                       "server chose data channel cipher '" + options.cipher + "'"});
    return false;
  }
  // Servers that agreed to TLS keying-material export push it; older ones
  // use key method 2's PRF.
  keysByExport_ = options.tlsEkm;
  data_.setPeerId(options.peerId.value_or(DataChannel::kNoPeerId));
  // Keys agreed before the options came (a renegotiation may start before
  // them), oldest first: the newest sends, the one before still decrypts.
  for (const auto& pending : pendingKeys_) {
    const DataKeyMaterial& m = pending.material;
    data_.installKey(pending.keyId, *cipher_, keysByExport_ ? m.exported : m.prf,
                     std::chrono::steady_clock::now());
  }
  pendingKeys_.clear();
  keepalivePeriods_ = {options.ping.value_or(0), options.pingRestart.value_or(0),
                       options.inactive.value_or(0)};
  ccExit_ = options.ccExit;
  TunSetupResult r = runTunSetup(*this, options, remoteAddress_, remoteIpv6_, profile_->remoteHost);
  if (ended_) return false;
  if (r.mtuClamped) {
    log({"pushed tun-mtu " + std::to_string(*options.tunMtu) + " is more than the link carries; " +
         "the tunnel uses " + std::to_string(r.mtu)});
  }
  if (stopRequested_.load()) {
    end(std::nullopt);
    return false;
  }
  switch (r.kind) {
    case TunSetupResult::Kind::Refused:
      end(SessionFailure{"TUN_SETUP_FAILED", true, Stat::TunSetupFailed, r.info});
      return false;
    case TunSetupResult::Kind::EstablishFailed:
      end(SessionFailure{"TUN_IFACE_CREATE", true, std::nullopt, r.info});
      return false;
    case TunSetupResult::Kind::Established:
      break;
  }
  TunHost& tunHost = *this;
  tun_ = std::make_unique<TunDescriptor>(io_, tunHost, r.descriptor);
  tun_->start();
  keepalive_.emplace(keepalivePeriods_, std::chrono::steady_clock::now());
  connected_ = true;
  connectTimer_->cancel();
  emit("CONNECTED");
  return true;
}

void Client::sessionFailed(const SessionFailure& failure) {
  end(failure);
}

void Client::sessionKeyReady(std::uint8_t keyId, const DataKeyMaterial& material) {
  if (cipher_) {
    if (!data_.installKey(keyId, *cipher_, keysByExport_ ? material.exported : material.prf,
                          std::chrono::steady_clock::now())) {
      end(SessionFailure{"KEY_STATE_ERROR", true, Stat::KeyStateError, "cannot install data key"});
    }
    return;
  }
  if (pendingKeys_.size() == 2) pendingKeys_.erase(pendingKeys_.begin());
  pendingKeys_.push_back(PendingKey{keyId, material});
}

void Client::sessionCount(Stat stat) {
  stats_.add(stat);
}

void Client::sessionLog(const std::string& text) {
  log({text});
}

int Client::sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  return tls_ssl_setup(ssl, conf);
}

bool Client::sessionHandshakeJob(HandshakeJob job) {
  if (!handshakeThread_) handshakeThread_ = std::make_unique<JobThread>();
  return handshakeThread_->post([this, job = std::move(job)] {
    job.run();
    asio::post(io_, [this, id = job.id] {
      if (ended_ || !session_) return;
      session_->handshakeJobDone(id, std::chrono::steady_clock::now());
    });
  });
}

// --- TransportHost

void Client::transportWaiting() {
  emit("WAIT");
}

void Client::transportConnected(const std::string& remoteAddress, bool ipv6) {
  remoteAddress_ = remoteAddress;
  remoteIpv6_ = ipv6;
  emit("CONNECTING");
  if (ended_) return;
  SessionSettings s;
  s.caPem = profile_->caPem;
  s.verifyName = profile_->verifyName;
  s.tlsCryptKey = profile_->tlsCryptKey;
  s.username = creds_->username;
  s.password = creds_->password;
  s.peerInfo = peerInfo();
  s.tlsCryptTime = static_cast<std::uint32_t>(std::time(nullptr));
  SessionHost& sessionHost = *this;
  session_ = std::make_unique<Session>(sessionHost, std::move(s));
  session_->start(std::chrono::steady_clock::now());
}

void Client::transportPacket(ByteView packet) {
  if (ended_ || !session_) return;
  stats_.add(Stat::PacketsIn);
  auto now = std::chrono::steady_clock::now();
  if (keepalive_) keepalive_->received(now);
  Opcode op = opcodeOf(packet[0]);
  if (op == Opcode::DataV2 || op == Opcode::DataV1) {
    dataPacket(packet);
    return;
  }
  session_->receive(packet, now);
  continuePausedWork();
}

void Client::continuePausedWork() {
  // Without the handshake thread (it could not start), a renegotiation's handshake pauses between
  // its costly steps so data moves in between; it goes on in the loop's next turn, not at the
  // next tick.
  if (ended_ || !session_ || pausedWorkPosted_) return;
  if (session_->nextDeadline() != TimePoint::min()) return;
  pausedWorkPosted_ = true;
  asio::post(io_, [this] {
    pausedWorkPosted_ = false;
    if (ended_ || !session_) return;
    session_->tick(std::chrono::steady_clock::now());
    continuePausedWork();
  });
}

void Client::transportReadDone() {
  // What one read from the server decrypted goes to the tunnel now, in one batch, rather than
  // after the loop's next turn (which first polls the link again).
  if (tun_ && !ended_) tun_->flush();
}

void Client::dataPacket(ByteView packet) {
  Bytes payload;
  switch (data_.decrypt(packet, payload)) {
    case DataChannel::Decrypt::Ok:
      break;
    case DataChannel::Decrypt::Replay:
      // Counted as a decryption failure too, the flag hosts look at.
      stats_.add(Stat::ReplayError);
      stats_.add(Stat::DecryptError);
      return;
    case DataChannel::Decrypt::UnknownKey:
      stats_.add(Stat::KeyStateError);
      return;
    case DataChannel::Decrypt::NotData:
    case DataChannel::Decrypt::TooShort:
    case DataChannel::Decrypt::AuthFailed:
      stats_.add(Stat::DecryptError);
      return;
  }
  if (payload.size() == 16 && startsWith(payload, kPingPayload)) return;
  if (startsWith(payload, kOccPrefix)) return;
  if (payload.empty()) return;  // an empty packet carries nothing to drop
  if (!tun_) {
    stats_.add(Stat::TunNotReadyDrop);
    return;
  }
  if (keepalive_) keepalive_->traffic(std::chrono::steady_clock::now());
  stats_.add(Stat::TunPacketsOut);
  stats_.add(Stat::TunBytesOut, static_cast<long long>(payload.size()));
  tun_->write(std::move(payload), true);  // transportReadDone() flushes after the read
}

void Client::sendData(ByteView payload, bool hold) {
  if (ended_ || !transport_) return;
  auto packet = data_.encrypt(payload);
  if (!packet) {
    stats_.add(Stat::EncryptRefused);
    return;
  }
  if (!transport_->send(*packet, TcpTransport::Kind::Data, hold)) {
    stats_.add(Stat::LinkCongestionDrop);
    return;
  }
  stats_.add(Stat::PacketsOut);
  const auto now = std::chrono::steady_clock::now();
  if (keepalive_) keepalive_->sent(now);
  // Renew the key well before its packet ids run out (as the server would
  // otherwise see a wrap); the session starts it once.
  if (data_.needsRenewal() && session_) session_->renegotiate(now);
}

void Client::keepalive(std::chrono::steady_clock::time_point now) {
  if (!connected_ || ended_ || !keepalive_) return;
  const Keepalive::Periods& p = keepalive_->periods();
  switch (keepalive_->check(now)) {
    case Keepalive::Due::Nothing:
      return;
    case Keepalive::Due::Inactive:
      end(SessionFailure{"INACTIVE_TIMEOUT", false, std::nullopt,
                         "no tunnel traffic for " + std::to_string(p.inactive) + " s"});
      return;
    case Keepalive::Due::ServerGone:
      end(SessionFailure{"KEEPALIVE_TIMEOUT", false, Stat::KeepaliveTimeout,
                         "nothing received for " + std::to_string(p.pingRestart) + " s"});
      return;
    case Keepalive::Due::Ping:
      sendData(kPingPayload);
      return;
  }
}

// --- TunHost

void Client::tunPacket(ByteView ipPacket) {
  if (ended_) return;
  if (!data_.hasKey()) {
    stats_.add(Stat::EncryptRefused);
    return;
  }
  if (ipPacket.size() > kMaxTunMtu) {
    // Larger than any packet the link carries (the tunnel MTU is at most this).
    stats_.add(Stat::OversizeDrop);
    return;
  }
  if (keepalive_) keepalive_->traffic(std::chrono::steady_clock::now());
  stats_.add(Stat::TunPacketsIn);
  stats_.add(Stat::TunBytesIn, static_cast<long long>(ipPacket.size()));
  sendData(ipPacket, true);  // tunReadDone() sends it with the rest of its read
}

void Client::tunReadDone() {
  if (transport_ && !ended_) transport_->sendHeld();
}

void Client::tunMalformed() {
  stats_.add(Stat::TunFramingError);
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

void Client::tunOversize() {
  stats_.add(Stat::OversizeDrop);
}

void Client::tunDropped() {
  stats_.add(Stat::TunCongestionDrop);
}

void Client::tunCongested(bool congested) {
  // The tunnel's reader lags: leave what the server sends in the TCP
  // socket, whose window then slows the server, rather than drop it here.
  if (!transport_) return;
  if (congested) {
    transport_->pauseReading();
  } else {
    transport_->resumeReading();
  }
}

void Client::tunFailed(TunHost::Failure failure, const std::string& info) {
  stats_.add(failure == TunHost::Failure::Read ? Stat::TunReadError : Stat::TunWriteError);
  end(SessionFailure{"TUN_ERROR", false, std::nullopt, info});
}

void Client::transportFailed(TransportHost::Failure failure, const std::string& info) {
  if (ended_) return;
  std::optional<Stat> stat;
  switch (failure) {
    case TransportHost::Failure::Resolve:
      break;
    case TransportHost::Failure::Connect:
      stat = Stat::TcpConnectError;
      break;
    case TransportHost::Failure::Eof:
      stat = Stat::NetworkEofError;
      break;
    case TransportHost::Failure::Receive:
      stat = Stat::NetworkRecvError;
      break;
    case TransportHost::Failure::Send:
      stat = Stat::NetworkSendError;
      break;
    case TransportHost::Failure::BadLength:
      stat = Stat::TcpSizeError;
      break;
  }
  if (connected_) {
    // After CONNECTED a lost link is transient: the host decides whether to
    // start again (this engine never reconnects by itself).
    if (stat) stats_.add(*stat);
    failedWithError_ = true;
    failureMessage_ = "RECONNECTING: " + info;
    log({failureMessage_});
    emit("RECONNECTING", false, false, info);
    end(std::nullopt);
    return;
  }
  end(SessionFailure{"TRANSPORT_ERROR", false, stat, info});
}

void Client::transportCongested(bool congested) {
  // The server is not taking data as fast as the tunnel offers it: leave
  // packets in the tunnel descriptor (its sender then waits for room) until
  // the queue toward the server has drained.
  if (!tun_) return;
  if (congested) {
    tun_->pause();
  } else {
    tun_->resume();
  }
}

void Client::transportCount(bool in, std::size_t bytes) {
  stats_.add(in ? Stat::BytesIn : Stat::BytesOut, static_cast<long long>(bytes));
}

}  // namespace ovpn
