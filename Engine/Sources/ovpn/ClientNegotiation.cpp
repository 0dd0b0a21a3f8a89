// The session's set-up: what we announce, the control packets, and the pushed options and keys.
#include "ovpn/Client.hpp"

#include <chrono>
#include <ctime>
#include <string>

#include "ovpn/TunSetup.hpp"

namespace ovpn {
namespace {

constexpr const char* kPeerCiphers = "AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305";
// IV_PROTO bits: 1 DATA_V2 with peer-id, 2 push without waiting for
// PUSH_REQUEST, 3 data keys by the TLS exporter, 7 EXIT over the control
// channel and protocol-flags.
constexpr int kIvProto = (1 << 1) | (1 << 2) | (1 << 3) | (1 << 7);

}  // namespace

// Builds the newline-separated KEY=VALUE lines handed to the session as its peer info. With
// tlsKeyExport off, bit 3 is cleared, so the server falls back to key method 2's PRF: 2+4+8+128 =
// 142 becomes 134. The GUI version and hardware address lines appear only when set.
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

void Client::transportConnected(const std::string& remoteAddress, bool ipv6) {
  // Kept for sessionPushed, which hands the remote address and family to the tunnel set-up.
  remoteAddress_ = remoteAddress;
  remoteIpv6_ = ipv6;
  emit("CONNECTING");
  // Checked after the event, so no session is built once the client has ended.
  if (ended_) return;
  SessionSettings s;
  s.caPem = profile_->caPem;
  s.verifyName = profile_->verifyName;
  s.tlsCryptKey = profile_->tlsCryptKey;
  s.username = creds_->username;
  s.password = creds_->password;
  s.peerInfo = peerInfo();
  // Wall-clock seconds, truncated to 32 bits.
  s.tlsCryptTime = static_cast<std::uint32_t>(std::time(nullptr));
  SessionHost& sessionHost = *this;
  // The session calls back into this client through SessionHost. armDeadline follows start so the
  // session's first timers are scheduled.
  session_ = std::make_unique<Session>(sessionHost, std::move(s));
  session_->start(LoopClock::now());
  armDeadline();
}

void Client::sessionSend(Bytes packet) {
  // After the end, control packets still go out only while exiting_ is set. A packet the link
  // refuses is counted and dropped, not queued again here.
  if (!transport_ || (ended_ && !exiting_)) return;
  if (!transport_->send(packet)) {
    stats_.add(Stat::ControlCongestionDrop);
    return;
  }
  stats_.add(Stat::PacketsOut);
}

int Client::sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  return tls_ssl_setup(ssl, conf);
}

// Runs in a fixed order: refuse compression, pick the cipher, install the keys waiting for it,
// take the keepalive periods, set up the tunnel, then honour a stop request. Every path that ends
// the client returns false; true only once the tunnel is up and CONNECTED has been emitted.
bool Client::sessionPushed(const PushOptions& options) {
  emit("ASSIGN_IP");
  if (ended_) return false;
  if (options.compression) {
    end(SessionFailure{"COMPRESS_ERROR", true, std::nullopt,
                       "server asked for compression: " + *options.compression});
    return false;
  }
  // From here on cipher_ is set, so sessionKeyReady installs keys directly instead of queueing
  // them.
  cipher_ = DataChannel::cipherFromName(options.cipher);
  if (!cipher_) {
    end(SessionFailure{"CIPHER_NOT_SUPPORTED", true, std::nullopt,
                       "server chose data channel cipher '" + options.cipher + "'"});
    return false;
  }
  // Servers that agreed to TLS keying-material export push it; older ones
  // use key method 2's PRF.
  keysByExport_ = options.tlsEkm;
  // Without a pushed peer id the data channel is given kNoPeerId.
  data_.setPeerId(options.peerId.value_or(DataChannel::kNoPeerId));
  // Keys agreed before the options came (a renegotiation may start before
  // them), oldest first: the newest sends, the one before still decrypts.
  for (const auto& pending : pendingKeys_) {
    const DataKeyMaterial& m = pending.material;
    data_.installKey(pending.keyId, *cipher_, keysByExport_ ? m.exported : m.prf, LoopClock::now());
  }
  // Emptied because every later key goes straight to the data channel.
  pendingKeys_.clear();
  // Any option the server did not push becomes 0.
  keepalivePeriods_ = {options.ping.value_or(0), options.pingRestart.value_or(0),
                       options.inactive.value_or(0)};
  ccExit_ = options.ccExit;
  TunSetupResult r = runTunSetup(*this, options, remoteAddress_, remoteIpv6_, profile_->remoteHost);
  // runTunSetup receives the client itself and may end it, so ended_ is checked again before its
  // result is used.
  if (ended_) return false;
  if (r.mtuClamped) {
    log({"pushed tun-mtu " + std::to_string(*options.tunMtu) + " is more than the link carries; " +
         "the tunnel uses " + std::to_string(r.mtu)});
  }
  // stopRequested_ is atomic and may be set from another thread during the set-up; the client then
  // ends without a failure rather than bringing the tunnel up.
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
  // The tunnel and the keepalive start together, so the keepalive's clock begins at CONNECTED. The
  // connect timeout is cancelled only on this success path.
  tun_ = std::make_unique<TunDescriptor>(io_, tunHost, r.descriptor);
  tun_->start();
  keepalive_.emplace(keepalivePeriods_, LoopClock::now());
  connected_ = true;
  connectTimer_->cancel();
  emit("CONNECTED");
  return true;
}

// Once the cipher is known, the key is installed at once, and a refusal ends the session. Before
// that, keys queue, and at most two are kept: with keys 0 and 1 waiting, key 2 drops 0, leaving 1
// and 2. Those two match the current and previous keys the data channel holds.
void Client::sessionKeyReady(std::uint8_t keyId, const DataKeyMaterial& material) {
  if (cipher_) {
    if (!data_.installKey(keyId, *cipher_, keysByExport_ ? material.exported : material.prf,
                          LoopClock::now())) {
      end(SessionFailure{"KEY_STATE_ERROR", true, Stat::KeyStateError, "cannot install data key"});
    }
    return;
  }
  if (pendingKeys_.size() == 2) pendingKeys_.erase(pendingKeys_.begin());
  pendingKeys_.push_back(PendingKey{keyId, material});
}

}  // namespace ovpn
