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
  std::uint32_t tlsCryptTime = 0;  // the high half of the tls-crypt replay counter
};

class Session {
 public:
  // How often PUSH_REQUEST repeats until a PUSH_REPLY arrives.
  static constexpr Duration kPushRequestInterval = std::chrono::seconds(2);

  Session(SessionHost& host, SessionSettings settings);
  ~Session();

  // Sends the hard reset (with WKc) for key 0.
  void start(TimePoint now);
  // One unframed packet from the server.
  void receive(ByteView packet, TimePoint now);
  // Retransmissions and PUSH_REQUEST repeats that are due.
  void tick(TimePoint now);
  // When tick() next has work (nullopt: nothing scheduled).
  std::optional<TimePoint> nextDeadline() const;

  bool ended() const { return ended_; }
  bool pushed() const { return pushed_; }
  std::uint64_t sessionId() const { return ourSessionId_; }
  const PushOptions& pushOptions() const { return push_.options(); }

  // The data-channel key material of the active key state (256 bytes by
  // the TLS exporter), once key method 2 completed.
  std::optional<Bytes> exportDataKeys() const;

 private:
  void handleControl(std::uint8_t opByte, std::uint64_t senderSession, ByteView plaintext,
                     TimePoint now);
  void pumpKeyState(KeyState& ks, TimePoint now);
  void startTls(KeyState& ks);
  void sendKeyMethod(KeyState& ks);
  void consumePlaintext(KeyState& ks, TimePoint now);
  void handleMessage(std::string_view message, TimePoint now);
  void sendControlText(const std::string& text);
  void flush(KeyState& ks, TimePoint now);
  void fail(SessionFailure failure);
  void failTls(const TlsClient& tls);

  SessionHost& host_;
  SessionSettings settings_;
  TlsCryptV2 crypt_;
  std::uint64_t ourSessionId_;
  std::optional<std::uint64_t> peerSessionId_;
  std::unique_ptr<KeyState> primary_;
  PushReplyParser push_;
  bool pushed_ = false;
  std::optional<TimePoint> nextPushRequest_;
  bool ended_ = false;
};

}  // namespace ovpn
