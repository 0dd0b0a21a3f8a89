// One key state of the control channel: its reliability layer, its TLS
// session and how far key method 2 has come.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "ovpn/KeyMethod2.hpp"
#include "ovpn/ReliableLayer.hpp"
#include "ovpn/SessionHost.hpp"
#include "ovpn/TlsClient.hpp"

namespace ovpn {

struct KeyState {
  // Largest TLS chunk per CONTROL_V1 (the server's own limit is 1250).
  static constexpr std::size_t kMaxChunk = 1100;
  // Largest control-channel plaintext kept while waiting for a message end.
  static constexpr std::size_t kMaxPendingPlaintext = 64 * 1024;
  // Ciphertext kept for the TLS object while a handshake job has it. A server's whole flight fits
  // many times over; beyond it, the messages wait in the reliability layer's receive window, and
  // those beyond that are dropped unacknowledged (the server sends them again).
  static constexpr std::size_t kMaxHeldCiphertext = 64 * 1024;

  enum class Phase { WaitReset, Handshake, KeyExchange, Active };

  explicit KeyState(std::uint8_t id) : keyId(id) {}

  // Moves the TLS output into CONTROL_V1 messages of at most kMaxChunk bytes.
  void queueTlsOutput() {
    if (!tls) return;
    Bytes out = tls->takeCiphertext();
    for (std::size_t pos = 0; pos < out.size(); pos += kMaxChunk) {
      std::size_t n = std::min(kMaxChunk, out.size() - pos);
      reliable.send(Opcode::ControlV1, Bytes(out.begin() + static_cast<std::ptrdiff_t>(pos),
                                             out.begin() + static_cast<std::ptrdiff_t>(pos + n)));
    }
  }

  // The TLS handshake paused for its pace and goes on without more input.
  bool handshakeWorkLeft() const {
    return phase == Phase::Handshake && !handshakeJob && tls && tls->handshakeWorkLeft();
  }

  std::uint8_t keyId;
  Phase phase = Phase::WaitReset;
  std::optional<TimePoint> handshakeDeadline;  // until key method 2 must be done
  ReliableLayer reliable;
  // Shared with a handshake job that runs elsewhere; while `handshakeJob` is set, only the job
  // touches it (under `jobClaim`), and control payloads for it wait in `heldCiphertext`, in order.
  std::shared_ptr<TlsClient> tls;
  std::optional<std::uint64_t> handshakeJob;
  std::shared_ptr<HandshakeClaim> jobClaim;
  std::optional<TimePoint> jobDeadline;  // when the session takes the key back from the job
  bool stepsHere = false;  // a job came back late: the rest of this handshake runs on the session
  std::vector<Bytes> heldCiphertext;
  std::size_t heldBytes = 0;
  bool handshakeInput = false;  // the TLS object got input (or was made) since its last step
  Bytes plaintext;              // TLS application data not consumed yet
  std::optional<KeyMethod2Server> serverKeyMethod;
  KeyMethod2Client clientKeyMethod;
};

}  // namespace ovpn
