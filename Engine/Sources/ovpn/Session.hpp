// The control-channel policy of one connection: reset, TLS, key method 2,
// push, server messages. I/O-free: packets and time go in, effects go out
// through SessionHost.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "ovpn/KeyState.hpp"
#include "ovpn/Profile.hpp"
#include "ovpn/PushOptions.hpp"
#include "ovpn/SessionHost.hpp"
#include "ovpn/TlsCryptV2.hpp"

namespace ovpn {

struct SessionSettings {
  std::string caPem;
  std::string verifyName;
  TlsCryptV2Key tlsCryptKey;
  std::string username;
  std::string password;
  std::string peerInfo;
  std::uint32_t tlsCryptTime = 0;           // the high half of the tls-crypt replay counter
  std::uint32_t tlsCryptFirstPacketId = 1;  // tests start it near its end
};

class Session {
 public:
  // We tell the server it may push without a request (IV_PROTO), and it
  // does so right after authentication; a PUSH_REQUEST sent at once only
  // delays its reply, so the first one waits this long as a fallback.
  static constexpr Duration kFirstPushRequestDelay = std::chrono::seconds(1);
  // How often PUSH_REQUEST repeats until a PUSH_REPLY arrives.
  static constexpr Duration kPushRequestInterval = std::chrono::seconds(2);
  // How long a renegotiation may take (the server's default hand-window).
  static constexpr Duration kHandWindow = std::chrono::seconds(60);
  // How long a handshake job may stay out before the session takes its key back and steps the
  // rest of that handshake itself: on a machine with a CPU to spare a job comes back within
  // milliseconds, while the host's thread (at a lower priority, or stopped) may not.
  static constexpr Duration kJobGrace = std::chrono::seconds(5);

  Session(SessionHost& host, SessionSettings settings);
  ~Session();

  // Sends the hard reset (with WKc) for key 0.
  void start(TimePoint now);
  // One unframed packet from the server.
  void receive(ByteView packet, TimePoint now);
  // Retransmissions, PUSH_REQUEST repeats and paused handshake work that are due.
  void tick(TimePoint now);
  // When tick() next has work (nullopt: nothing scheduled).
  std::optional<TimePoint> nextDeadline() const;

  // The host ran the handshake job `job` (see SessionHost::sessionHandshakeJob); the key goes on
  // as after a step on this thread. Ignored when that key was retired or taken back (see
  // kJobGrace), or the session ended.
  void handshakeJobDone(std::uint64_t job, TimePoint now);

  // Starts a renegotiation of our own (soft reset on the next key id) unless
  // one is under way or no key is agreed yet; true when one was started.
  bool renegotiate(TimePoint now);

  // Sends EXIT on the active key (when the server agreed to cc-exit).
  void sendExit(TimePoint now);

  bool ended() const { return ended_; }
  bool pushed() const { return pushed_; }
  // True while the key state `keyId` is being agreed (its key method 2 is not complete): the
  // server may already send data under it, which nothing here can decrypt yet.
  bool agreeing(std::uint8_t keyId) const;
  std::uint64_t sessionId() const { return ourSessionId_; }
  const PushOptions& pushOptions() const { return push_.options(); }

 private:
  void handleControl(std::uint8_t opByte, std::uint64_t senderSession, ByteView plaintext,
                     TimePoint now);
  void pumpKeyState(KeyState& ks, TimePoint now);
  void startTls(KeyState& ks);
  // Advances a key's TLS handshake, here or (a renegotiation's) through the host.
  void stepHandshake(KeyState& ks, TimePoint now);
  void handshakeStepped(KeyState& ks, TlsClient::State state);
  // The key's TLS object is the session's again (its job came back or was taken back).
  void jobEnded(KeyState& ks, TimePoint now);
  void sendKeyMethod(KeyState& ks);
  void consumePlaintext(KeyState& ks, TimePoint now);
  void handleMessage(std::string_view message, TimePoint now);
  void sendControlText(const std::string& text);
  void flush(KeyState& ks, TimePoint now);
  void fail(SessionFailure failure);
  KeyState* keyState(std::uint8_t keyId);
  KeyState* active();
  void startRenegotiation(std::uint8_t keyId, TimePoint now);
  void failTls(const TlsClient& tls);

  SessionHost& host_;
  SessionSettings settings_;
  TlsCryptV2 crypt_;
  std::uint64_t ourSessionId_;
  std::optional<std::uint64_t> peerSessionId_;
  // At most two key states: the newest and the one before it (kept while the
  // server may still use it).
  std::vector<std::unique_ptr<KeyState>> keys_;
  std::optional<std::uint8_t> activeKeyId_;  // the newest key whose key method 2 completed
  PushReplyParser push_;
  PushReplyParser pushUpdate_;  // a later reply being collected
  bool pushed_ = false;
  std::optional<TimePoint> nextPushRequest_;
  bool ended_ = false;
  bool hostRunsJobs_ = true;  // until the host declines one
  std::uint64_t lastJob_ = 0;
};

}  // namespace ovpn
