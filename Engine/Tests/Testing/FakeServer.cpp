/*
 * Emulates an OpenVPN server for tests, one mbedtls server TLS session per key id. Incoming
 * packets are unwrapped with tls-crypt-v2, decoded as control messages and passed through that
 * key's reliable layer. In-order CONTROL_V1 payloads feed TLS, and pump drives the handshake.
 * After the handshake, pump parses the client's key-method block, records its strings and answers
 * with its own block and the scripted reply, then gathers NUL-terminated client texts. All
 * sessions share conf_, its DRBG, cert and key. Outgoing TLS bytes leave only through flush, which
 * receive and tick call.
 */
#include "Testing/FakeServer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "Testing/FakeServerCredentials.hpp"
#include "ovpn/ControlMessage.hpp"
#include "ovpn/Opcode.hpp"

namespace ovpn::testing {
namespace {

// Any nonzero mbedtls return code becomes a runtime_error, so setup failures abort construction.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string("fake server: ") + what);
}

// The length includes the terminating NUL, which mbedtls needs to treat the buffer as PEM rather
// than DER.
int parsePem(mbedtls_x509_crt* crt, const char* pem) {
  return mbedtls_x509_crt_parse(crt, reinterpret_cast<const unsigned char*>(pem),
                                std::strlen(pem) + 1);
}

// The u16 prefix counts the trailing NUL: "ab" is written as 00 03 'a' 'b' 00, and "" as 00 01 00.
void writeString(ByteWriter& w, const std::string& s) {
  w.u16(static_cast<std::uint16_t>(s.size() + 1));
  w.text(s);
  w.u8(0);
}

// Drops the last byte, taken to be the NUL. Returns nullopt if the reader ran short or the length
// is 0; the 0 check keeps end() - 1 from stepping before begin.
std::optional<std::string> readString(ByteReader& r) {
  std::size_t len = r.u16();
  ByteView v = r.take(len);
  if (!r.ok() || len == 0) return std::nullopt;
  return std::string(v.begin(), v.end() - 1);
}

}  // namespace

FakeServer::FakeServer(const TlsCryptV2Key& key, Script script)
    : script_(std::move(script)),
      crypt_(key, TlsCryptV2::Role::Server, 77),
      wkcSize_(key.wkc.size()) {
  mbedtls_entropy_init(&entropy_);
  mbedtls_ctr_drbg_init(&drbg_);
  mbedtls_x509_crt_init(&cert_);
  mbedtls_pk_init(&key_);
  mbedtls_ssl_config_init(&conf_);
  // The DRBG must be seeded before conf_ uses it as its RNG and before any handshake.
  check(mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0), "rng");
  check(parsePem(&cert_, fake::kServerCertPem), "certificate");
  check(mbedtls_pk_parse_key(&key_, reinterpret_cast<const unsigned char*>(fake::kServerKeyPem),
                             std::strlen(fake::kServerKeyPem) + 1, nullptr, 0),
        "key");
  check(mbedtls_ssl_config_defaults(&conf_, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT),
        "config");
  mbedtls_ssl_conf_rng(&conf_, mbedtls_ctr_drbg_random, &drbg_);
  // The server never asks the client for a certificate.
  mbedtls_ssl_conf_authmode(&conf_, MBEDTLS_SSL_VERIFY_NONE);
  check(mbedtls_ssl_conf_own_cert(&conf_, &cert_, &key_), "own cert");
  // Key id 0 is ready before the first HARD_RESET_CLIENT_V3 arrives.
  addKey(0);
}

FakeServer::Key& FakeServer::addKey(std::uint8_t keyId) {
  // A wrapped key id replaces the old key state of that id.
  for (auto it = keys_.begin(); it != keys_.end(); ++it) {
    if ((*it)->keyId == keyId) {
      mbedtls_ssl_free(&(*it)->ssl);
      keys_.erase(it);
      break;
    }
  }
  // Each Key lives behind a unique_ptr, so its address stays fixed as keys_ grows; the bio
  // callbacks hold that address.
  keys_.push_back(std::make_unique<Key>(keyId));
  Key& k = *keys_.back();
  mbedtls_ssl_init(&k.ssl);
  check(mbedtls_ssl_setup(&k.ssl, &conf_), "setup");
  mbedtls_ssl_set_bio(&k.ssl, &k, &FakeServer::sendCb, &FakeServer::recvCb, nullptr);
  return k;
}

FakeServer::Key* FakeServer::key(std::uint8_t keyId) {
  for (auto& k : keys_) {
    if (k->keyId == keyId) return k.get();
  }
  return nullptr;
}

// The fresh key state starts TLS at once and queues an empty SOFT_RESET_V1. When answer is false,
// the client's CONTROL_V1 payloads are never fed to TLS, so the handshake stalls.
void FakeServer::renegotiate(std::uint8_t keyId, bool answer) {
  Key& k = addKey(keyId);
  k.answer = answer;
  k.tlsStarted = true;
  k.reliable.send(Opcode::SoftResetV1, {});
}

// Unknown key ids are ignored. The payload goes out as CONTROL_V1 without passing through TLS.
void FakeServer::sendRawControl(std::uint8_t keyId, Bytes payload) {
  if (Key* k = key(keyId)) k->reliable.send(Opcode::ControlV1, std::move(payload));
}

// Does nothing before the handshake. The NUL ends the text as the client expects, and pump queues
// the resulting records.
void FakeServer::sendText(std::uint8_t keyId, const std::string& text) {
  Key* k = key(keyId);
  if (k == nullptr || !k->handshakeDone) return;
  Bytes message(text.begin(), text.end());
  message.push_back(0);
  mbedtls_ssl_write(&k->ssl, message.data(), message.size());
  pump(*k);
}

std::size_t FakeServer::unacknowledged(std::uint8_t keyId) {
  Key* k = key(keyId);
  return k == nullptr ? 0 : k->reliable.outstanding();
}

// Sessions are freed before the config, key and cert they reference.
FakeServer::~FakeServer() {
  for (auto& k : keys_) mbedtls_ssl_free(&k->ssl);
  mbedtls_ssl_config_free(&conf_);
  mbedtls_pk_free(&key_);
  mbedtls_x509_crt_free(&cert_);
  mbedtls_ctr_drbg_free(&drbg_);
  mbedtls_entropy_free(&entropy_);
}

// Accepts every byte. pump later cuts tlsOut into CONTROL_V1 chunks.
int FakeServer::sendCb(void* self, const unsigned char* buf, std::size_t len) {
  auto* k = static_cast<Key*>(self);
  k->tlsOut.insert(k->tlsOut.end(), buf, buf + len);
  return static_cast<int>(len);
}

// WANT_READ makes the handshake or read return and resume on the next receive. Partial reads
// consume from the front of tlsIn.
int FakeServer::recvCb(void* self, unsigned char* buf, std::size_t len) {
  auto* k = static_cast<Key*>(self);
  if (k->tlsIn.empty()) return MBEDTLS_ERR_SSL_WANT_READ;
  std::size_t n = std::min(len, k->tlsIn.size());
  std::memcpy(buf, k->tlsIn.data(), n);
  k->tlsIn.erase(k->tlsIn.begin(), k->tlsIn.begin() + static_cast<std::ptrdiff_t>(n));
  return static_cast<int>(n);
}

std::vector<Bytes> FakeServer::receive(ByteView packet, TimePoint now) {
  if (packet.empty()) return {};
  if (opcodeOf(packet[0]) == Opcode::HardResetClientV3) {
    // Packets shorter than the WKc are dropped. Otherwise the trailing wkcSize_ bytes are cut off
    // before unwrap.
    if (packet.size() < wkcSize_) return {};
    packet = packet.first(packet.size() - wkcSize_);
  }
  auto r = crypt_.unwrap(packet);
  if (!std::holds_alternative<TlsCryptV2::Unwrapped>(r)) return {};
  auto& u = std::get<TlsCryptV2::Unwrapped>(r);
  Opcode op = opcodeOf(u.opByte);
  // The second argument is false only for ACK_V1.
  auto msg = ControlMessage::decode(u.plaintext, op != Opcode::AckV1);
  if (!msg) return {};
  // The first accepted session id is echoed as ackedSessionId in every later packet.
  if (!clientSession_) clientSession_ = u.sessionId;
  Key* k = key(keyIdOf(u.opByte));
  if (k == nullptr && op == Opcode::SoftResetV1 && keyIdOf(u.opByte) != 0) {
    // The client starts a renegotiation: answer with our own soft reset.
    ++clientRenegotiations;
    renegotiate(keyIdOf(u.opByte));
    k = key(keyIdOf(u.opByte));
  }
  if (k == nullptr) return {};
  // Acks are applied first so acknowledged messages stop being retransmitted.
  for (auto id : msg->acks) k->reliable.acked(id);
  if (msg->messageId) k->reliable.received(*msg->messageId, op, std::move(msg->payload));
  // next yields only in-order messages. A hard reset is answered with HARD_RESET_SERVER_V2 and
  // starts TLS.
  while (auto in = k->reliable.next()) {
    if (in->opcode == Opcode::HardResetClientV3) {
      ++resetsSeen;
      k->reliable.send(Opcode::HardResetServerV2, {});
      k->tlsStarted = true;
    } else if (in->opcode == Opcode::ControlV1 && k->answer) {
      k->tlsIn.insert(k->tlsIn.end(), in->payload.begin(), in->payload.end());
    }
  }
  pump(*k);
  // Flushes every key, not only k.
  return flush(now);
}

// Lets retransmissions and queued packets leave without an incoming packet.
std::vector<Bytes> FakeServer::tick(TimePoint now) {
  return flush(now);
}

void FakeServer::pump(Key& k) {
  if (!k.tlsStarted) return;
  if (!k.handshakeDone) {
    int rc = mbedtls_ssl_handshake(&k.ssl);
    if (rc == 0) k.handshakeDone = true;
  }
  if (k.handshakeDone) {
    unsigned char buf[4096];
    int n;
    while ((n = mbedtls_ssl_read(&k.ssl, buf, sizeof buf)) > 0)
      k.plain.insert(k.plain.end(), buf, buf + n);
    // The block needs at least 117 bytes (4 + 1 + 48 + 64) before parsing starts. If any string is
    // still incomplete, peerInfo is nullopt and the next pump reparses from the start of plain.
    if (!k.replied && k.plain.size() >= 5 + 48 + 64) {
      ByteReader r(k.plain);
      r.u32();
      r.u8();
      r.take(48 + 64);
      auto options = readString(r);
      auto user = readString(r);
      auto password = readString(r);
      auto peerInfo = readString(r);
      if (peerInfo) {
        ++keyMethodsSeen;
        seenUser = user;
        seenPassword = password;
        seenPeerInfo = peerInfo;
        Bytes km;
        ByteWriter w(km);
        // The server block is a zero u32, method byte 2, 64 bytes of 0x11, an options string and
        // three empty strings.
        w.u32(0);
        w.u8(2);
        w.bytes(Bytes(64, 0x11));
        writeString(w, "V4,dev-type tun,proto TCPv4_SERVER,tls-server");
        writeString(w, "");
        writeString(w, "");
        writeString(w, "");
        mbedtls_ssl_write(&k.ssl, km.data(), km.size());
        if (k.keyId == 0 && !script_.reply.empty()) {
          // The reply may hold several NUL-separated messages and exceed a record.
          Bytes reply(script_.reply.begin(), script_.reply.end());
          reply.push_back(0);
          for (std::size_t pos = 0; pos < reply.size();) {
            int n = mbedtls_ssl_write(&k.ssl, reply.data() + pos, reply.size() - pos);
            // A write may take fewer bytes than asked, so the loop advances by n and stops on an
            // error.
            if (n <= 0) break;
            pos += static_cast<std::size_t>(n);
          }
        }
        k.replied = true;
        // Client texts are read from here on, past the key-method block.
        k.plainUsed = r.position();
      }
    }
    if (k.replied) {
      // Example: with "a\0bc" after plainUsed, "a" is recorded and plainUsed points at 'b'. "bc"
      // waits for its NUL. plain is never trimmed.
      for (;;) {
        auto begin = k.plain.begin() + static_cast<std::ptrdiff_t>(k.plainUsed);
        auto nul = std::find(begin, k.plain.end(), std::uint8_t{0});
        if (nul == k.plain.end()) break;
        clientTexts.emplace_back(begin, nul);
        k.plainUsed = static_cast<std::size_t>(nul - k.plain.begin()) + 1;
      }
    }
  }
  // With 2500 bytes queued and a tlsChunk of 1000, this sends three CONTROL_V1 messages of 1000,
  // 1000 and 500 bytes.
  for (std::size_t pos = 0; pos < k.tlsOut.size(); pos += script_.tlsChunk) {
    std::size_t n = std::min(script_.tlsChunk, k.tlsOut.size() - pos);
    k.reliable.send(Opcode::ControlV1,
                    Bytes(k.tlsOut.begin() + static_cast<std::ptrdiff_t>(pos),
                          k.tlsOut.begin() + static_cast<std::ptrdiff_t>(pos + n)));
  }
  k.tlsOut.clear();
}

std::vector<Bytes> FakeServer::flush(TimePoint now) {
  std::vector<Bytes> out;
  for (auto& k : keys_) {
    for (auto& o : k->reliable.poll(now)) {
      ControlMessage m;
      m.acks = o.acks;
      // Stays 0 until a client packet has been accepted.
      m.ackedSessionId = clientSession_.value_or(0);
      m.messageId = o.messageId;
      m.payload = o.payload;
      // The key id is folded into the opcode byte so the client routes the packet to the matching
      // key state.
      out.push_back(*crypt_.wrap(opcodeByte(o.opcode, k->keyId), sessionId_, m.encode(), false));
    }
  }
  return out;
}

}  // namespace ovpn::testing
