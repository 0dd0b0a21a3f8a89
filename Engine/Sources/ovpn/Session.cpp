/*
 * Runs the client side of one connection's control channel. receive() unwraps each packet with
 * tls-crypt-v2 and checks it against the server's session id. The packet then goes to the KeyState
 * for its key id, through that key's reliability layer and into its TLS object. flush() wraps
 * whatever the reliability layer has due and hands it to the host. Each key moves through the
 * phases WaitReset, Handshake, KeyExchange and Active; a key becomes active when key method 2
 * completes, and its data keys then go to the host. A renegotiation's handshake may run as a host
 * job, guarded by a HandshakeClaim. fail() ends the session once, and most steps re-check ended_
 * after a host call, because that call may have ended the session.
 */
#include "ovpn/Session.hpp"

#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <thread>

#include "ovpn/ControlMessage.hpp"
#include "ovpn/Random.hpp"

namespace ovpn {
namespace {

// Gives the suffix for a "TLS_ALERT_" event: the alerts listed get their own name, and any other
// alert number gives "MISC".
std::string alertName(int alert) {
  switch (alert) {
    case MBEDTLS_SSL_ALERT_MSG_HANDSHAKE_FAILURE:
      return "HANDSHAKE_FAILURE";
    case MBEDTLS_SSL_ALERT_MSG_BAD_CERT:
      return "BAD_CERTIFICATE";
    case MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT:
      return "UNSUPPORTED_CERTIFICATE";
    case MBEDTLS_SSL_ALERT_MSG_CERT_REVOKED:
      return "CERTIFICATE_REVOKED";
    case MBEDTLS_SSL_ALERT_MSG_CERT_EXPIRED:
      return "CERTIFICATE_EXPIRED";
    case MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN:
      return "CERTIFICATE_UNKNOWN";
    case MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA:
      return "UNKNOWN_CA";
    case MBEDTLS_SSL_ALERT_MSG_ACCESS_DENIED:
      return "ACCESS_DENIED";
    case MBEDTLS_SSL_ALERT_MSG_PROTOCOL_VERSION:
      return "PROTOCOL_VERSION";
    case MBEDTLS_SSL_ALERT_MSG_INSUFFICIENT_SECURITY:
      return "INSUFFICIENT_SECURITY";
    default:
      return "MISC";
  }
}

// The label passed to the TLS keying-material exporter in consumePlaintext; both ends must use the
// same label to get the same bytes.
constexpr const char* kDataKeysLabel = "EXPORTER-OpenVPN-datakeys";

}  // namespace

// crypt_ is built from settings_, which works only because settings_ is declared before crypt_ in
// the class: members are initialised in declaration order, not in the order of this list.
Session::Session(SessionHost& host, SessionSettings settings)
    : host_(host),
      settings_(std::move(settings)),
      crypt_(settings_.tlsCryptKey, TlsCryptV2::Role::Client, settings_.tlsCryptTime,
             settings_.tlsCryptFirstPacketId),
      ourSessionId_(randomU64()) {}

Session::~Session() = default;

// Key 0 gets no handshakeDeadline; only renegotiated keys are held to kHandWindow. flush() wraps
// this hard reset with the WKc.
void Session::start(TimePoint now) {
  keys_.push_back(std::make_unique<KeyState>(0));
  keys_.back()->reliable.send(Opcode::HardResetClientV3, {});
  flush(*keys_.back(), now);
}

// Linear search over at most two keys; returns nullptr for an id no key state has.
KeyState* Session::keyState(std::uint8_t keyId) {
  for (auto& k : keys_) {
    if (k->keyId == keyId) return k.get();
  }
  return nullptr;
}

// False for an id no key state has, so an unknown key id does not count as being agreed.
bool Session::agreeing(std::uint8_t keyId) const {
  return std::any_of(keys_.begin(), keys_.end(), [keyId](const auto& k) {
    return k->keyId == keyId && k->phase != KeyState::Phase::Active;
  });
}

// Until a key completes key method 2, this falls back to the first key in keys_, which is key 0
// during the first handshake. It returns nullptr only when start() has not run.
KeyState* Session::active() {
  if (activeKeyId_) return keyState(*activeKeyId_);
  return keys_.empty() ? nullptr : keys_.front().get();
}

// Returns the earliest of the push-request time and each key's retransmission, hand-window and job
// deadlines. TimePoint::min() means tick() has handshake work to do at once.
std::optional<TimePoint> Session::nextDeadline() const {
  if (ended_) return std::nullopt;
  std::optional<TimePoint> d = nextPushRequest_;
  for (const auto& k : keys_) {
    if (k->handshakeWorkLeft()) return TimePoint::min();  // due now
    auto kd = k->reliable.nextDeadline();
    if (kd && (!d || *kd < *d)) d = kd;
    if (k->handshakeDeadline && (!d || *k->handshakeDeadline < *d)) d = k->handshakeDeadline;
    if (k->jobDeadline && (!d || *k->jobDeadline < *d)) d = k->jobDeadline;
  }
  return d;
}

void Session::tick(TimePoint now) {
  if (ended_ || keys_.empty()) return;
  // The next request is timed from this tick, not from the scheduled time, so a late tick sends
  // one request rather than a burst.
  if (nextPushRequest_ && *nextPushRequest_ <= now && !pushed_) {
    sendControlText("PUSH_REQUEST");
    nextPushRequest_ = now + kPushRequestInterval;
  }
  // The first key past its hand window ends the session as not fatal, before any further work in
  // this tick.
  for (auto& k : keys_) {
    if (k->handshakeDeadline && *k->handshakeDeadline <= now) {
      fail({"HANDSHAKE_TIMEOUT", false, Stat::HandshakeTimeout,
            "key " + std::to_string(k->keyId) + " not negotiated within the hand window"});
      return;
    }
  }
  // A job still out after kJobGrace: clearing jobDeadline makes this happen only once per job.
  // takeBack() succeeds only between steps; otherwise the job stops after its current step, and
  // handshakeJobDone later returns the key through jobEnded.
  for (auto& k : keys_) {
    if (k->handshakeJob && k->jobDeadline && *k->jobDeadline <= now) {
      k->jobDeadline.reset();
      k->stepsHere = true;
      host_.sessionLog("the handshake job for key " + std::to_string(k->keyId) +
                       " is late; the handshake goes on here");
      if (k->jobClaim->takeBack()) {
        jobEnded(*k, now);
      } else {
        host_.sessionHandshakeJobLate();
      }
      if (ended_) return;
    }
  }
  // Each key is pumped, then flushed, so acks and retransmissions that are due go out on every
  // tick.
  for (auto& k : keys_) {
    if (ended_) return;
    if (k->handshakeWorkLeft()) pumpKeyState(*k, now);
    if (ended_) return;
    flush(*k, now);
  }
}

void Session::sendExit(TimePoint now) {
  KeyState* ks = active();
  if (ended_ || ks == nullptr) return;
  sendControlText("EXIT");
  if (!ended_) flush(*ks, now);
}

// Returns false while any key is not Active, so at most one renegotiation is under way at a time.
bool Session::renegotiate(TimePoint now) {
  if (ended_ || !activeKeyId_) return false;
  for (const auto& k : keys_) {
    if (k->phase != KeyState::Phase::Active) return false;  // one is under way already
  }
  // Key ids after the first run 1..7 and wrap to 1.
  const auto keyId = static_cast<std::uint8_t>(*activeKeyId_ % 7 + 1);
  // For example, with active key 7 the new id is 7 % 7 + 1 = 1, and with active key 3 it is 4.
  startRenegotiation(keyId, now);
  host_.sessionLog("renegotiating key " + std::to_string(keyId) +
                   " before the data packet ids run out");
  // The new key is always last in keys_, so this sends its soft reset at once.
  flush(*keys_.back(), now);
  return true;
}

void Session::startRenegotiation(std::uint8_t keyId, TimePoint now) {
  // The server started a new key: answer with our own soft reset (id 0) and
  // begin a fresh TLS handshake on that key id. Keep the previous key only.
  while (keys_.size() >= 2) {
    // This skips the active key. With keys {A active, B} it erases B, and with {A, B active} it
    // erases A. One key is left, so after the push_back there are two.
    auto oldest = keys_.begin();
    if (activeKeyId_ && (*oldest)->keyId == *activeKeyId_) ++oldest;
    keys_.erase(oldest);
  }
  keys_.push_back(std::make_unique<KeyState>(keyId));
  KeyState& ks = *keys_.back();
  // A renegotiated key must reach Active within kHandWindow, or tick() ends the session.
  ks.handshakeDeadline = now + kHandWindow;
  ks.reliable.send(Opcode::SoftResetV1, {});
}

void Session::receive(ByteView packet, TimePoint now) {
  if (ended_ || packet.empty()) return;
  Opcode op = opcodeOf(packet[0]);
  if (!isControlOpcode(op)) {
    // Data packets belong to the data channel; before it exists they are dropped.
    return;
  }
  // Replays and authentication failures are counted and dropped without ending the session.
  auto result = crypt_.unwrap(packet);
  if (auto* err = std::get_if<TlsCryptV2::Error>(&result)) {
    host_.sessionCount(*err == TlsCryptV2::Error::Replay ? Stat::ReplayError : Stat::TlsAuthFail);
    host_.sessionLog(*err == TlsCryptV2::Error::Replay
                         ? "control packet replayed, dropped"
                         : "control packet failed authentication, dropped");
    return;
  }
  auto& u = std::get<TlsCryptV2::Unwrapped>(result);
  handleControl(u.opByte, u.sessionId, u.plaintext, now);
}

void Session::handleControl(std::uint8_t opByte, std::uint64_t senderSession, ByteView plaintext,
                            TimePoint now) {
  Opcode op = opcodeOf(opByte);
  std::uint8_t keyId = keyIdOf(opByte);
  auto msg = ControlMessage::decode(plaintext, op != Opcode::AckV1);
  if (!msg) {
    host_.sessionCount(Stat::KeyStateError);
    host_.sessionLog("malformed control packet dropped");
    return;
  }
  // The first HardResetServerV2 fixes the peer's session id. Packets that arrive before it, or
  // that carry another id, are dropped.
  if (op == Opcode::HardResetServerV2 && !peerSessionId_) peerSessionId_ = senderSession;
  if (!peerSessionId_ || senderSession != *peerSessionId_) {
    host_.sessionCount(Stat::KeyStateError);
    host_.sessionLog("control packet from an unknown session dropped");
    return;
  }
  KeyState* ks = keyState(keyId);
  // A renegotiation may start as soon as one key is agreed, also before the
  // pushed options arrived.
  if (ks == nullptr && op == Opcode::SoftResetV1 && msg->messageId == 0u && activeKeyId_) {
    startRenegotiation(keyId, now);
    host_.sessionLog("server started renegotiation of key " + std::to_string(keyId));
    ks = keyState(keyId);
  }
  // Any packet for an unknown key id that is not an opening soft reset with message id 0 ends
  // here.
  if (ks == nullptr) {
    host_.sessionCount(Stat::KeyStateError);
    host_.sessionLog("control packet for an unknown key id dropped");
    return;
  }
  // Acks count only when they name our session id; otherwise the rest of the packet is still
  // handled.
  if (!msg->acks.empty() && msg->ackedSessionId == ourSessionId_) {
    for (auto id : msg->acks) ks->reliable.acked(id);
  }
  // Only these three opcodes may carry a message id. Any other opcode that carries one is counted
  // and dropped before it reaches the reliability layer.
  if (msg->messageId) {
    if (op != Opcode::HardResetServerV2 && op != Opcode::ControlV1 && op != Opcode::SoftResetV1) {
      host_.sessionCount(Stat::KeyStateError);
      return;
    }
    if (ks->reliable.received(*msg->messageId, op, std::move(msg->payload)) ==
        ReliableLayer::Receive::OutOfWindow) {
      // The messages before it wait (a handshake job has the key): the server sends it again.
      host_.sessionCount(Stat::ControlBacklogDrop);
    }
  }
  // Flushing after the pump sends the ack for what just arrived in the same call.
  pumpKeyState(*ks, now);
  if (!ended_) flush(*ks, now);
}

// Takes in-order messages from the reliability layer until none is left, or until too much is held
// for a job. It then steps the handshake, or reads plaintext once the handshake is done.
void Session::pumpKeyState(KeyState& ks, TimePoint now) {
  while (!ended_) {
    // While a job has the TLS object, what it has not seen yet is bounded: the rest stays in the
    // reliability layer, whose window bounds it in turn.
    if (ks.handshakeJob && ks.heldBytes >= KeyState::kMaxHeldCiphertext) break;
    auto in = ks.reliable.next();
    if (!in) break;
    switch (in->opcode) {
      case Opcode::HardResetServerV2:
      case Opcode::SoftResetV1:
        // A repeated reset in a later phase is ignored, so it never creates a second TLS object.
        if (ks.phase == KeyState::Phase::WaitReset) {
          // A renegotiation: our soft reset goes out before the new key's (costly) TLS object is
          // set up. Any packet of ours acknowledges the server's segment, and a server with
          // Nagle's algorithm on holds the data packet it has for us after its soft reset until
          // that acknowledgement comes.
          if (in->opcode == Opcode::SoftResetV1) {
            flush(ks, now);
            if (ended_) return;
          }
          startTls(ks);
        }
        break;
      case Opcode::ControlV1:
        // The message has already left the reliability layer, so a ControlV1 that arrives before
        // TLS exists is lost, not retried.
        if (!ks.tls) {
          host_.sessionCount(Stat::KeyStateError);
          break;
        }
        if (ks.handshakeJob) {
          ks.heldBytes += in->payload.size();
          ks.heldCiphertext.push_back(std::move(in->payload));
        } else {
          ks.tls->putCiphertext(in->payload);
          ks.handshakeInput = true;
        }
        break;
      default:
        host_.sessionCount(Stat::KeyStateError);
        break;
    }
  }
  // While a job owns the TLS object, nothing here may touch it.
  if (ended_ || !ks.tls || ks.handshakeJob) return;
  if (ks.phase == KeyState::Phase::Handshake) {
    stepHandshake(ks, now);
    if (ended_ || ks.handshakeJob) return;
  }
  // The server's key method 2 reply comes as TLS application data, so reading starts in
  // KeyExchange.
  if (ks.phase == KeyState::Phase::KeyExchange || ks.phase == KeyState::Phase::Active) {
    if (ks.tls->read(ks.plaintext) == TlsClient::State::Failed) {
      failTls(*ks.tls);
      return;
    }
    consumePlaintext(ks, now);
  }
}

void Session::stepHandshake(KeyState& ks, TimePoint now) {
  if (!activeKeyId_) {
    // The first key: nothing else waits for the loop, and connecting must not take a detour.
    handshakeStepped(ks, ks.tls->handshake(TlsClient::Pace::ToTheEnd));
    return;
  }
  // While a key carries data, the new key's handshake runs off this thread; the old key
  // carries the data until the new one is ready.
  if (hostRunsJobs_ && !ks.stepsHere) {
    // handshakeInput is set by startTls for the hello and by each ciphertext put; without it, a
    // job would have no new input to work on.
    if (!ks.handshakeInput) return;  // nothing new to work on
    HandshakeJob job;
    job.id = ++lastJob_;
    job.claim = std::make_shared<HandshakeClaim>();
    // One public-key step at a time, offering the CPU in between: the host's thread may run at a
    // low priority so as to delay no one, but the kernel reconsiders who runs only when a thread
    // yields or wakes, or at its next tick, milliseconds later.
    job.run = [tls = ks.tls, claim = job.claim] {
      while (claim->beginStep()) {
        const bool more =
            tls->handshake(TlsClient::Pace::OneCostlyStep) == TlsClient::State::Handshaking &&
            tls->handshakeWorkLeft();
        if (!claim->endStep() || !more) return;
        std::this_thread::yield();
      }
    };
    ks.handshakeJob = job.id;
    ks.jobClaim = job.claim;
    ks.jobDeadline = now + kJobGrace;
    // If the host declines, the job state is undone and hostRunsJobs_ stays false for the rest of
    // the session. Control then falls through to stepping on this thread.
    if (host_.sessionHandshakeJob(std::move(job))) {
      ks.handshakeInput = false;
      return;
    }
    ks.handshakeJob.reset();
    ks.jobClaim.reset();
    ks.jobDeadline.reset();
    hostRunsJobs_ = false;
  }
  // A host without a thread for it: each public-key step gets its own turn (the rest waits for
  // tick()), so the loop moves data in between.
  handshakeStepped(ks, ks.tls->handshake(TlsClient::Pace::OneCostlyStep));
}

// Established sends key method 2 before the phase changes. sendKeyMethod may fail the session, and
// consumePlaintext then finds ended_ set.
void Session::handshakeStepped(KeyState& ks, TlsClient::State state) {
  ks.queueTlsOutput();
  if (state == TlsClient::State::Failed) {
    failTls(*ks.tls);
    return;
  }
  if (state == TlsClient::State::Established) {
    host_.sessionLog("control channel TLS established");
    sendKeyMethod(ks);
    ks.phase = KeyState::Phase::KeyExchange;
  }
}

// Jobs are matched by id, so a job for a key erased by startRenegotiation is ignored.
void Session::handshakeJobDone(std::uint64_t job, TimePoint now) {
  if (ended_) return;
  auto found = std::find_if(keys_.begin(), keys_.end(),
                            [&](const auto& k) { return k->handshakeJob == job; });
  if (found == keys_.end()) return;  // the key was retired or taken back meanwhile
  jobEnded(**found, now);
}

// First the job's final TLS state is applied. Then the ciphertext held during the job goes in, in
// arrival order, before the pump takes anything newer.
void Session::jobEnded(KeyState& ks, TimePoint now) {
  ks.handshakeJob.reset();
  ks.jobClaim.reset();
  ks.jobDeadline.reset();
  handshakeStepped(ks, ks.tls->state());
  if (ended_) return;
  for (const Bytes& held : ks.heldCiphertext) {
    ks.tls->putCiphertext(held);
    ks.handshakeInput = true;
  }
  ks.heldCiphertext.clear();
  ks.heldBytes = 0;
  pumpKeyState(ks, now);
  if (!ended_) flush(ks, now);
}

// The setup hook replaces mbedtls_ssl_setup with the host's call. If construction fails, the
// session ends with SSL_ERROR.
void Session::startTls(KeyState& ks) {
  TlsClient::Settings s;
  s.caPem = settings_.caPem;
  s.expectedName = settings_.verifyName;
  s.setupHook = [this](mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
    return host_.sessionTlsSetup(ssl, conf);
  };
  ks.tls = std::make_shared<TlsClient>(s);
  if (ks.tls->state() == TlsClient::State::Failed) {
    fail({"SSL_ERROR", true, Stat::SslError, "TLS setup failed: " + ks.tls->describeError()});
    return;
  }
  ks.phase = KeyState::Phase::Handshake;
  ks.handshakeInput = true;  // the hello is due
}

// The pre-master secret is 48 bytes and each random is 32. The encoded message is zeroised after
// the write, whether or not the write succeeded.
void Session::sendKeyMethod(KeyState& ks) {
  KeyMethod2Client& km = ks.clientKeyMethod;
  km.preMaster = randomBytes(48);
  km.random1 = randomBytes(32);
  km.random2 = randomBytes(32);
  km.options = keyMethod2Options();
  km.user = settings_.username;
  km.password = settings_.password;
  km.peerInfo = settings_.peerInfo;
  Bytes msg = km.encode();
  bool ok = ks.tls->write(msg);
  mbedtls_platform_zeroize(msg.data(), msg.size());
  // The pre-master secret stays until the server's reply (for the PRF).
  km.password.assign(km.password.size(), '\0');
  ks.queueTlsOutput();
  if (!ok) failTls(*ks.tls);
}

void Session::consumePlaintext(KeyState& ks, TimePoint now) {
  if (ks.phase == KeyState::Phase::KeyExchange) {
    std::size_t used = 0;
    KeyMethod2Server::Parse why{};
    auto km = KeyMethod2Server::decode(ks.plaintext, used, why);
    // An incomplete reply waits for more plaintext. The session fails only if the parser reports
    // Malformed or more than 8192 bytes are buffered.
    if (!km) {
      if (why == KeyMethod2Server::Parse::Malformed || ks.plaintext.size() > 8192) {
        fail({"KEY_STATE_ERROR", true, Stat::KeyStateError, "malformed key method 2 reply"});
      }
      return;
    }
    ks.serverKeyMethod = std::move(km);
    ks.plaintext.erase(ks.plaintext.begin(),
                       ks.plaintext.begin() + static_cast<std::ptrdiff_t>(used));
    ks.phase = KeyState::Phase::Active;
    ks.handshakeDeadline.reset();
    host_.sessionLog("key method 2 complete on key " + std::to_string(ks.keyId));
    DataKeyMaterial material;
    auto exported = ks.tls->exportKeyingMaterial(kDataKeysLabel, DataKeyMaterial::kSize);
    const KeyMethod2Client& c = ks.clientKeyMethod;
    auto prf =
        keyMethod2Prf(c.preMaster, c.random1, ks.serverKeyMethod->random1, c.random2,
                      ks.serverKeyMethod->random2, ourSessionId_, peerSessionId_.value_or(0));
    // The pre-master secret is wiped before the check below, so it is erased even when key
    // derivation fails.
    mbedtls_platform_zeroize(ks.clientKeyMethod.preMaster.data(),
                             ks.clientKeyMethod.preMaster.size());
    if (!exported || !prf) {
      fail({"KEY_STATE_ERROR", true, Stat::KeyStateError, "no data channel key material"});
      return;
    }
    material.exported = std::move(*exported);
    material.prf = std::move(*prf);
    // activeKeyId_ is set before sessionKeyReady, so active() and renegotiate() already see this
    // key if the host calls back.
    activeKeyId_ = ks.keyId;
    host_.sessionKeyReady(ks.keyId, material);
    if (ended_) return;
    // Only the first key schedules PUSH_REQUEST; later keys keep the push state as it is.
    if (!pushed_) {
      nextPushRequest_ = now + kFirstPushRequestDelay;
      host_.sessionProgress("GET_CONFIG");
      if (ended_) return;
    }
  }
  // Control messages: NUL-terminated text.
  for (;;) {
    // Consecutive NULs give empty messages, which are skipped. A tail without a NUL stays for the
    // next read.
    auto nul = std::find(ks.plaintext.begin(), ks.plaintext.end(), std::uint8_t{0});
    if (nul == ks.plaintext.end()) break;
    std::string message(ks.plaintext.begin(), nul);
    ks.plaintext.erase(ks.plaintext.begin(), nul + 1);
    if (!message.empty()) handleMessage(message, now);
    if (ended_) return;
  }
  if (ks.plaintext.size() > KeyState::kMaxPendingPlaintext) {
    fail({"KEY_STATE_ERROR", true, Stat::KeyStateError, "control message too long"});
  }
}

void Session::handleMessage(std::string_view message, TimePoint) {
  auto startsWith = [&](std::string_view p) { return message.substr(0, p.size()) == p; };
  // For example, "AUTH_FAILED,bad password" with prefix 11 gives "bad password", and a bare
  // "AUTH_FAILED" gives "".
  auto reason = [&](std::size_t prefix) {
    std::string_view r = message.substr(prefix);
    if (!r.empty() && r.front() == ',') r.remove_prefix(1);
    return std::string(r);
  };
  if (startsWith("PUSH_REPLY")) {
    // The first reply configures the tunnel; a later one (to a repeated
    // request, or after a renegotiation with a token) changes only the token.
    PushReplyParser& parser = pushed_ ? pushUpdate_ : push_;
    switch (parser.add(message)) {
      case PushReplyParser::Result::NeedMore:
        return;
      case PushReplyParser::Result::Malformed:
        fail({"PUSH_ERROR", true, std::nullopt, parser.error()});
        return;
      case PushReplyParser::Result::Complete:
        break;
    }
    if (pushed_) {
      // A later reply only refreshes the password from its token; its parser is reset for the next
      // reply.
      if (pushUpdate_.options().authToken) settings_.password = *pushUpdate_.options().authToken;
      pushUpdate_ = PushReplyParser();
      return;
    }
    pushed_ = true;
    nextPushRequest_.reset();
    // The token replaces the password, so the key method 2 of any later key sends the token
    // instead.
    if (push_.options().authToken) settings_.password = *push_.options().authToken;
    host_.sessionPushed(push_.options());
    return;
  }
  if (startsWith("AUTH_FAILED")) {
    std::string r = reason(11);
    if (r.substr(0, 8) == "SESSION:") {
      fail({"SESSION_EXPIRED", true, std::nullopt, r});
    } else {
      fail({"AUTH_FAILED", true, std::nullopt, r});
    }
    return;
  }
  // RESTART is the only server message here whose failure is not fatal.
  if (startsWith("RESTART")) {
    fail({"CLIENT_RESTART", false, std::nullopt, reason(7)});
    return;
  }
  if (startsWith("HALT")) {
    fail({"CLIENT_HALT", true, std::nullopt, reason(4)});
    return;
  }
  host_.sessionLog("server message ignored: " + std::string(message.substr(0, 64)));
}

// Only queues the message on the active key, or on key 0 before one is agreed; the caller's flush
// sends it. Without a TLS object, the message is not sent.
void Session::sendControlText(const std::string& text) {
  KeyState* ks = active();
  if (ks == nullptr || !ks->tls) return;
  Bytes msg(text.begin(), text.end());
  msg.push_back(0);
  if (!ks->tls->write(msg)) {
    failTls(*ks->tls);
    return;
  }
  ks->queueTlsOutput();
}

// Before the peer's id is known, acks are addressed to session 0. Only the hard reset carries the
// WKc.
void Session::flush(KeyState& ks, TimePoint now) {
  if (ended_) return;
  for (auto& out : ks.reliable.poll(now)) {
    ControlMessage m;
    m.acks = std::move(out.acks);
    m.ackedSessionId = peerSessionId_.value_or(0);
    m.messageId = out.messageId;
    m.payload = std::move(out.payload);
    Bytes plain = m.encode();
    bool withWkc = out.opcode == Opcode::HardResetClientV3;
    auto wrapped = crypt_.wrap(opcodeByte(out.opcode, ks.keyId), ourSessionId_, plain, withWkc);
    if (!wrapped) {
      fail({"TLS_CRYPT_COUNTER_END", true, Stat::TlsAuthFail,
            "the control channel's packet counter is used up"});
      return;
    }
    host_.sessionSend(std::move(*wrapped));
    if (ended_) return;
  }
}

// Only the first failure reaches the host; later calls are ignored.
void Session::fail(SessionFailure failure) {
  if (ended_) return;
  ended_ = true;
  host_.sessionFailed(failure);
}

// The order below decides the event: certificate rejection, then protocol version, then a received
// alert (a negative value means none), then a generic SSL_ERROR.
void Session::failTls(const TlsClient& tls) {
  if (tls.certificateRejected()) {
    fail({"CERT_VERIFY_FAIL", true, Stat::CertVerifyFail, tls.describeError()});
  } else if (tls.lastError() == MBEDTLS_ERR_SSL_BAD_HS_PROTOCOL_VERSION) {
    fail({"TLS_VERSION_MIN", true, Stat::SslError, tls.describeError()});
  } else if (tls.receivedAlert() >= 0) {
    fail(
        {"TLS_ALERT_" + alertName(tls.receivedAlert()), true, Stat::SslError, tls.describeError()});
  } else {
    fail({"SSL_ERROR", true, Stat::SslError, tls.describeError()});
  }
}

}  // namespace ovpn
