// An in-memory control-channel server for unit tests: tls-crypt-v2, the
// reliability layer, a TLS server, key method 2 and a scripted reply. It
// stands in for the real server so a Session can be tested on a virtual
// clock over a noisy wire.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ovpn/ReliableLayer.hpp"
#include "ovpn/TlsCryptV2.hpp"

namespace ovpn::testing {

class FakeServer {
 public:
  struct Script {
    // Sent after the first key's key method 2; empty: the server never pushes.
    std::string reply =
        "PUSH_REPLY,topology subnet,ifconfig 10.9.0.2 255.255.255.0,"
        "route-gateway 10.9.0.1,cipher AES-256-GCM,protocol-flags tls-ekm";
    // Largest TLS chunk per CONTROL_V1 (small ones split a flight into many messages).
    std::size_t tlsChunk = 1000;
  };

  FakeServer(const TlsCryptV2Key& key, Script script);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // One packet from the client; returns what the server sends right away.
  std::vector<Bytes> receive(ByteView packet, TimePoint now);
  std::vector<Bytes> tick(TimePoint now);
  // Starts a renegotiation on `keyId` with a soft reset; with `answer` false
  // the server then ignores the new key's handshake.
  void renegotiate(std::uint8_t keyId, bool answer = true);
  // Queues a CONTROL_V1 message with `payload` as it stands (no TLS) on the existing key `keyId`.
  void sendRawControl(std::uint8_t keyId, Bytes payload);
  // Sends `text` as a control message (NUL-terminated, through TLS) on the agreed key `keyId`.
  void sendText(std::uint8_t keyId, const std::string& text);
  // Messages on `keyId` the client has not acknowledged yet.
  std::size_t unacknowledged(std::uint8_t keyId);

  std::optional<std::string> seenUser, seenPassword, seenPeerInfo;
  int resetsSeen = 0;
  int keyMethodsSeen = 0;
  // Control messages the client sent after its key method, in order.
  std::vector<std::string> clientTexts;
  int clientRenegotiations = 0;

 private:
  struct Key {
    explicit Key(std::uint8_t id) : keyId(id) {}
    std::uint8_t keyId;
    bool answer = true;
    ReliableLayer reliable;
    mbedtls_ssl_context ssl;
    Bytes tlsIn, tlsOut, plain;
    std::size_t plainUsed = 0;  // bytes of `plain` already taken
    bool tlsStarted = false, handshakeDone = false, replied = false;
  };
  static int sendCb(void* self, const unsigned char* buf, std::size_t len);
  static int recvCb(void* self, unsigned char* buf, std::size_t len);
  Key& addKey(std::uint8_t keyId);
  Key* key(std::uint8_t keyId);
  void pump(Key& k);
  std::vector<Bytes> flush(TimePoint now);

  Script script_;
  TlsCryptV2 crypt_;
  std::size_t wkcSize_;
  std::uint64_t sessionId_ = 0x5e5e5e5e00000001ull;
  std::optional<std::uint64_t> clientSession_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt cert_;
  mbedtls_pk_context key_;
  mbedtls_ssl_config conf_;
  std::vector<std::unique_ptr<Key>> keys_;
};

}  // namespace ovpn::testing
