/*
 * Wraps an Mbed TLS client session that does no I/O of its own: ciphertext from the server is
 * appended with putCiphertext() and handed to Mbed TLS by recvCb, and the records Mbed TLS writes
 * collect in out_ until takeCiphertext(). handshake() runs the handshake step by step and can stop
 * before a second costly step, so the caller can spread the work over several calls. Once the
 * session is established, write() and read() carry plaintext. verifyCb adds server-certificate
 * checks and records their flags, and exportCb keeps the master secret and randoms so
 * exportKeyingMaterial() can run the TLS PRF later. Every error goes through fail(), which sets
 * Failed and records what describeError() and certificateRejected() report.
 */
#include "ovpn/TlsClient.hpp"

#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>

#include <cstring>
#include <stdexcept>

namespace ovpn {
namespace {

// The subject CN, only when the subject holds exactly one.
std::optional<std::string> subjectCommonName(const mbedtls_x509_crt& crt) {
  // Every CN attribute is counted: a subject with CN=a and CN=b gives a count of 2, so nullopt,
  // and no single CN can be picked to pass the name check.
  std::optional<std::string> cn;
  int count = 0;
  for (const mbedtls_x509_name* n = &crt.subject; n != nullptr; n = n->next) {
    if (n->oid.p != nullptr && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0) {
      ++count;
      cn = std::string(reinterpret_cast<const char*>(n->val.p), n->val.len);
    }
  }
  if (count != 1) return std::nullopt;
  return cn;
}

}  // namespace

TlsClient::TlsClient(const Settings& settings) : expectedName_(settings.expectedName) {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_x509_crt_init(&ca_);
  mbedtls_ssl_config_init(&conf_);
  mbedtls_ssl_init(&ssl_);

  // The random generator is seeded at the first handshake step, not here: gathering its entropy
  // is costly, and while a renegotiation's steps run on the handshake thread, this constructor
  // runs on the session's, between its data packets.
  // Setting the object up does not draw on it.
  // The PEM parser wants the terminating NUL counted in the length.
  std::string ca = settings.caPem + '\n';
  // The length counts the NUL that c_str() guarantees after the string.
  int rc = mbedtls_x509_crt_parse(&ca_, reinterpret_cast<const unsigned char*>(ca.c_str()),
                                  ca.size() + 1);
  // A positive result is the number of certificates that failed to parse, so a partly unreadable
  // CA bundle fails construction.
  if (rc > 0) rc = MBEDTLS_ERR_X509_CERT_UNKNOWN_FORMAT;  // some certificates failed to parse
  if (rc == 0) {
    rc = mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
  }
  if (rc == 0) {
    // Major 3, minor 3 is TLS 1.2, so older protocol versions are refused.
    mbedtls_ssl_conf_min_version(&conf_, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_ca_chain(&conf_, &ca_, nullptr);
    mbedtls_ssl_conf_verify(&conf_, &TlsClient::verifyCb, this);
    mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
    mbedtls_ssl_conf_export_keys_ext_cb(&conf_, &TlsClient::exportCb, this);
    mbedtls_ssl_conf_renegotiation(&conf_, MBEDTLS_SSL_RENEGOTIATION_DISABLED);
    // When setupHook is given, it replaces mbedtls_ssl_setup and receives both the context and the
    // config.
    rc = settings.setupHook ? settings.setupHook(&ssl_, &conf_) : mbedtls_ssl_setup(&ssl_, &conf_);
  }
  if (rc == 0) {
    mbedtls_ssl_set_bio(&ssl_, this, &TlsClient::sendCb, &TlsClient::recvCb, nullptr);
  } else {
    // Nothing is thrown: fail() leaves the object Failed, so handshake() returns Failed at once.
    fail(rc);
  }
}

TlsClient::~TlsClient() {
  mbedtls_ssl_free(&ssl_);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_x509_crt_free(&ca_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
  if (keySource_)
    mbedtls_platform_zeroize(keySource_->masterSecret.data(), keySource_->masterSecret.size());
}

void TlsClient::putCiphertext(ByteView data) {
  // The buffer is reset only once every byte has been consumed; unread bytes stay, and new data
  // goes after them.
  if (inPos_ > 0 && inPos_ == in_.size()) {
    in_.clear();
    inPos_ = 0;
  }
  in_.insert(in_.end(), data.begin(), data.end());
}

Bytes TlsClient::takeCiphertext() {
  Bytes out;
  out.swap(out_);
  return out;
}

int TlsClient::sendCb(void* self, const unsigned char* buf, std::size_t len) {
  auto* t = static_cast<TlsClient*>(self);
  t->out_.insert(t->out_.end(), buf, buf + len);
  return static_cast<int>(len);
}

int TlsClient::recvCb(void* self, unsigned char* buf, std::size_t len) {
  auto* t = static_cast<TlsClient*>(self);
  std::size_t avail = t->in_.size() - t->inPos_;
  // WANT_READ makes Mbed TLS return to the caller, and handshake() and read() treat it as "wait
  // for more ciphertext".
  if (avail == 0) return MBEDTLS_ERR_SSL_WANT_READ;
  std::size_t n = std::min(avail, len);
  std::memcpy(buf, t->in_.data() + t->inPos_, n);
  t->inPos_ += n;
  return static_cast<int>(n);
}

int TlsClient::verifyCb(void* self, mbedtls_x509_crt* crt, int depth, std::uint32_t* flags) {
  auto* t = static_cast<TlsClient*>(self);
  // Only the server's own certificate gets the extra checks; chain certificates keep the flags
  // Mbed TLS set itself.
  if (depth != 0) return 0;
  // remote-cert-tls server: EKU serverAuth, and a key-usage extension present
  // (Mbed TLS checks the usage bits against the key exchange itself).
  if (mbedtls_x509_crt_check_extended_key_usage(crt, MBEDTLS_OID_SERVER_AUTH,
                                                MBEDTLS_OID_SIZE(MBEDTLS_OID_SERVER_AUTH)) != 0 ||
      (crt->ext_types & MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE) == 0) {
    *flags |= MBEDTLS_X509_BADCERT_EXT_KEY_USAGE;
  }
  if ((crt->ext_types & MBEDTLS_X509_EXT_KEY_USAGE) == 0) *flags |= MBEDTLS_X509_BADCERT_KEY_USAGE;
  // verify-x509-name NAME name: the subject CN equals NAME exactly.
  auto cn = subjectCommonName(*crt);
  if (!cn || *cn != t->expectedName_) *flags |= MBEDTLS_X509_BADCERT_CN_MISMATCH;
  // Returning 0 lets Mbed TLS decide from *flags; with VERIFY_REQUIRED any flag set here fails the
  // handshake.
  t->verifyFlags_ |= *flags;
  return 0;
}

int TlsClient::exportCb(void* self, const unsigned char* ms, const unsigned char*, std::size_t,
                        std::size_t, std::size_t, const unsigned char clientRandom[32],
                        const unsigned char serverRandom[32], mbedtls_tls_prf_types prf) {
  auto* t = static_cast<TlsClient*>(self);
  TlsKeyMaterialSource src;
  // The TLS 1.2 master secret is 48 bytes and each random is 32 bytes.
  src.masterSecret.assign(ms, ms + 48);
  src.clientRandom.assign(clientRandom, clientRandom + 32);
  src.serverRandom.assign(serverRandom, serverRandom + 32);
  src.prf = prf;
  t->keySource_ = std::move(src);
  return 0;
}

void TlsClient::fail(int rc) {
  state_ = State::Failed;
  lastError_ = rc;
  if (rc == MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE && ssl_.in_msg != nullptr) {
    // Byte 1 of an alert record is the alert description.
    receivedAlert_ = ssl_.in_msg[1];
  }
  std::uint32_t vf = mbedtls_ssl_get_verify_result(&ssl_);
  // A result of -1 means no verification result is available, so nothing is merged in.
  if (vf != static_cast<std::uint32_t>(-1)) verifyFlags_ |= vf;
}

namespace {

// These steps verify the server's certificate, check the signature on its key exchange, or compute
// the client's key exchange.
bool costlyStep(int state) {
  return state == MBEDTLS_SSL_SERVER_CERTIFICATE || state == MBEDTLS_SSL_SERVER_KEY_EXCHANGE ||
         state == MBEDTLS_SSL_CLIENT_KEY_EXCHANGE;
}

}  // namespace

TlsClient::State TlsClient::handshake(Pace pace) {
  workLeft_ = false;
  if (state_ != State::Handshaking) return state_;
  if (!seeded_) {
    static const char kPers[] = "ovpn-control-tls";
    const int rc =
        mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_,
                              reinterpret_cast<const unsigned char*>(kPers), sizeof kPers - 1);
    if (rc != 0) {
      fail(rc);
      return state_;
    }
    seeded_ = true;
  }
  // mbedtls_ssl_handshake() is this loop without the pause.
  int rc = 0;
  // This flag is reset on each call, so each call may run one costly step.
  bool costlyDone = false;
  while (ssl_.state != MBEDTLS_SSL_HANDSHAKE_OVER) {
    const bool costly = costlyStep(ssl_.state);
    // The first costly step always runs; at the next one, for example SERVER_KEY_EXCHANGE after
    // SERVER_CERTIFICATE, the call returns Handshaking with workLeft_ set.
    if (costly && costlyDone && pace == Pace::OneCostlyStep) {
      workLeft_ = true;
      return state_;
    }
    rc = mbedtls_ssl_handshake_step(&ssl_);
    if (rc != 0) break;
    costlyDone = costlyDone || costly;
  }
  // rc stays 0 only when the loop reached HANDSHAKE_OVER; WANT_READ or WANT_WRITE leaves the state
  // at Handshaking.
  if (rc == 0) {
    state_ = State::Established;
  } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
    fail(rc);
  }
  return state_;
}

bool TlsClient::write(ByteView plaintext) {
  if (state_ != State::Established) return false;
  std::size_t done = 0;
  // mbedtls_ssl_write may take less than the whole buffer per call, so it is called until all is
  // taken; sendCb always accepts everything it is given.
  while (done < plaintext.size()) {
    int rc = mbedtls_ssl_write(&ssl_, plaintext.data() + done, plaintext.size() - done);
    if (rc < 0) {
      fail(rc);
      return false;
    }
    done += static_cast<std::size_t>(rc);
  }
  return true;
}

TlsClient::State TlsClient::read(Bytes& out) {
  if (state_ != State::Established) return state_;
  unsigned char buf[2048];
  // Decrypts everything that is buffered, appending it to out, until Mbed TLS wants more
  // ciphertext.
  for (;;) {
    int rc = mbedtls_ssl_read(&ssl_, buf, sizeof buf);
    if (rc > 0) {
      out.insert(out.end(), buf, buf + rc);
      continue;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) break;
    // A return of 0 means the peer closed the session, which is recorded as a close-notify error.
    fail(rc == 0 ? MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY : rc);
    break;
  }
  return state_;
}

bool TlsClient::certificateRejected() const {
  // This also covers a failure that comes after verification flags were recorded, for example a
  // handshake that ends with an alert.
  return lastError_ == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED ||
         (verifyFlags_ != 0 && state_ == State::Failed);
}

std::string TlsClient::describeError() const {
  char buf[160];
  mbedtls_strerror(lastError_, buf, sizeof buf);
  std::string s = buf;
  if (verifyFlags_ != 0) {
    char vbuf[512];
    int n = mbedtls_x509_crt_verify_info(vbuf, sizeof vbuf, "", verifyFlags_);
    if (n > 0) {
      s += ": ";
      // Newlines become ';' so the message stays on one line.
      for (int i = 0; i < n; ++i) s += vbuf[i] == '\n' ? ';' : vbuf[i];
    }
  }
  return s;
}

std::optional<Bytes> TlsClient::exportKeyingMaterial(const std::string& label,
                                                     std::size_t length) const {
  if (!keySource_ || state_ != State::Established) return std::nullopt;
  // The seed is client random followed by server random, with no context value.
  Bytes seed = keySource_->clientRandom;
  seed.insert(seed.end(), keySource_->serverRandom.begin(), keySource_->serverRandom.end());
  Bytes out(length);
  // The PRF runs on a copy of the secret, which is wiped afterwards while keySource_ keeps the
  // original.
  Bytes secret = keySource_->masterSecret;
  int rc = mbedtls_ssl_tls_prf(keySource_->prf, secret.data(), secret.size(), label.c_str(),
                               seed.data(), seed.size(), out.data(), out.size());
  mbedtls_platform_zeroize(secret.data(), secret.size());
  if (rc != 0) return std::nullopt;
  return out;
}

}  // namespace ovpn
