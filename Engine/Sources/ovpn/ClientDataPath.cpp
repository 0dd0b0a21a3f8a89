// The data channel's packets between the tunnel and the link, keepalive pings and back-pressure.
#include "ovpn/Client.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "ovpn/TunSetup.hpp"

namespace ovpn {
namespace {

// The keepalive ping and the OCC prefix (fixed payloads of the protocol).
constexpr std::uint8_t kPingPayload[16] = {0x2a, 0x18, 0x7b, 0xf3, 0x64, 0x1e, 0xb4, 0xcb,
                                           0x07, 0xed, 0x2d, 0x0a, 0x98, 0x1f, 0xc7, 0x48};
constexpr std::uint8_t kOccPrefix[16] = {0x28, 0x7f, 0x34, 0x6b, 0xd4, 0xef, 0x7a, 0x81,
                                         0x2d, 0x56, 0xb8, 0xd3, 0xaf, 0xc5, 0x45, 0x9c};

bool startsWith(ByteView data, const std::uint8_t (&prefix)[16]) {
  return data.size() >= 16 && std::equal(prefix, prefix + 16, data.begin());
}

}  // namespace

void Client::transportPacket(ByteView packet) {
  if (ended_ || !session_) return;
  stats_.add(Stat::PacketsIn);
  auto now = LoopClock::now();
  if (keepalive_) keepalive_->received(now);
  Opcode op = opcodeOf(packet[0]);
  if (op == Opcode::DataV2 || op == Opcode::DataV1) {
    dataPacket(packet);
    return;
  }
  session_->receive(packet, now);
  continuePausedWork();
  armDeadline();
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
      // The server may send data (a keepalive ping, say) under a key as soon as it holds the
      // key's data keys: before its PUSH_REPLY names the cipher, or before its key method 2
      // reply has reached us. Such a packet is dropped as undecryptable for now; only a key id
      // this session never agreed, or one it has dropped, is a key-state violation.
      if (!keyBeingSetUp(keyIdOf(packet[0]))) stats_.add(Stat::KeyStateError);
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
  if (keepalive_) keepalive_->traffic(LoopClock::now());
  stats_.add(Stat::TunPacketsOut);
  stats_.add(Stat::TunBytesOut, static_cast<long long>(payload.size()));
  tun_->write(std::move(payload), true);  // transportReadDone() flushes after the read
}

bool Client::keyBeingSetUp(std::uint8_t keyId) const {
  const bool waitsForCipher =
      std::any_of(pendingKeys_.begin(), pendingKeys_.end(),
                  [keyId](const PendingKey& k) { return k.keyId == keyId; });
  return waitsForCipher || (session_ && session_->agreeing(keyId));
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
  const auto now = LoopClock::now();
  if (keepalive_) keepalive_->sent(now);
  // Renew the key well before its packet ids run out (as the server would
  // otherwise see a wrap); the session starts it once.
  if (data_.needsRenewal() && session_ && session_->renegotiate(now)) armDeadline();
}

void Client::keepalive(TimePoint now) {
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
  if (keepalive_) keepalive_->traffic(LoopClock::now());
  stats_.add(Stat::TunPacketsIn);
  stats_.add(Stat::TunBytesIn, static_cast<long long>(ipPacket.size()));
  sendData(ipPacket, true);  // tunReadDone() sends it with the rest of its read
}

void Client::tunReadDone() {
  if (transport_ && !ended_) transport_->sendHeld();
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

}  // namespace ovpn
