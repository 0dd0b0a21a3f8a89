// A TLS 1.2 client (Mbed TLS) that runs over memory buffers, not a socket.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <functional>
#include <optional>
#include <string>

#include "ovpn/Bytes.hpp"

namespace ovpn {

// Replaces mbedtls_ssl_setup on the connect thread (the bridge's name hook).
// Returns 0 or a negative Mbed TLS error.
using TlsSetupHook = std::function<int(mbedtls_ssl_context*, const mbedtls_ssl_config*)>;

// What the export-keys callback reported for the finished handshake: enough to
// compute RFC 5705 keying material with the session's own PRF.
struct TlsKeyMaterialSource {
  Bytes masterSecret;  // 48 bytes
  Bytes clientRandom;  // 32
  Bytes serverRandom;  // 32
  mbedtls_tls_prf_types prf = MBEDTLS_SSL_TLS_PRF_NONE;
};

// Ciphertext goes in through putCiphertext() (control payloads in order) and
// out through takeCiphertext(). Checks: the CA chain of the profile, the peer
// certificate's EKU serverAuth with a key-usage extension present
// ("remote-cert-tls server") and its subject CN equal to the expected name
// ("verify-x509-name NAME name"); the setup hook may add SNI and Mbed TLS's own
// host name check. Not thread-safe: one thread at a time (the constructor, with its hook, on the
// session's thread; a renegotiation's handshake() may run on another while the session leaves
// the object alone).
class TlsClient {
 public:
  enum class State { Handshaking, Established, Failed };
  // How far one handshake() call goes. The public-key steps (the certificate
  // chain, the server's signature, our key exchange) each take milliseconds;
  // OneCostlyStep returns before a second of them, so a caller with other
  // work can interleave it and call again.
  enum class Pace { ToTheEnd, OneCostlyStep };

  struct Settings {
    std::string caPem;
    std::string expectedName;  // the subject CN the server certificate must carry
    TlsSetupHook setupHook;    // empty: mbedtls_ssl_setup alone
  };

  explicit TlsClient(const Settings& settings);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  void putCiphertext(ByteView data);
  Bytes takeCiphertext();

  // Advances the handshake as far as the buffered input (and `pace`) allows.
  State handshake(Pace pace = Pace::ToTheEnd);
  // True when the last handshake() stopped for its pace with steps it can
  // take without more input.
  bool handshakeWorkLeft() const { return workLeft_; }
  State state() const { return state_; }

  // One TLS record of application data (the caller keeps messages small).
  bool write(ByteView plaintext);
  // All application data readable now, appended to `out`.
  State read(Bytes& out);

  // After a failure: the Mbed TLS error and the certificate verify flags.
  int lastError() const { return lastError_; }
  std::uint32_t verifyFlags() const { return verifyFlags_; }
  // True when the failure came from certificate verification.
  bool certificateRejected() const;
  // The failure text for logs (never holds secrets).
  std::string describeError() const;
  // The alert the server sent, when the failure was a fatal alert (else -1).
  int receivedAlert() const { return receivedAlert_; }

  // RFC 5705 keying material of this session (label, no context).
  std::optional<Bytes> exportKeyingMaterial(const std::string& label, std::size_t length) const;

 private:
  static int sendCb(void* self, const unsigned char* buf, std::size_t len);
  static int recvCb(void* self, unsigned char* buf, std::size_t len);
  static int verifyCb(void* self, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags);
  static int exportCb(void* self, const unsigned char* ms, const unsigned char* kb,
                      std::size_t maclen, std::size_t keylen, std::size_t ivlen,
                      const unsigned char clientRandom[32], const unsigned char serverRandom[32],
                      mbedtls_tls_prf_types prf);
  void fail(int rc);

  std::string expectedName_;
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  mbedtls_x509_crt ca_;
  mbedtls_ssl_config conf_;
  mbedtls_ssl_context ssl_;
  Bytes in_;
  std::size_t inPos_ = 0;
  Bytes out_;
  State state_ = State::Handshaking;
  bool seeded_ = false;  // drbg_, at the first handshake step
  bool workLeft_ = false;
  int lastError_ = 0;
  std::uint32_t verifyFlags_ = 0;
  int receivedAlert_ = -1;
  std::optional<TlsKeyMaterialSource> keySource_;
};

}  // namespace ovpn
