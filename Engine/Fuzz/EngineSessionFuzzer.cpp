// libFuzzer target: a whole control-channel session fed with server packets
// that pass tls-crypt-v2 (the fuzzer controls everything inside the wrapping),
// so the reliability layer, TLS input, key method and push parsing see them.
#include <cstddef>
#include <cstdint>

#include "Testing/CapturedExchange.hpp"
#include "ovpn/ControlMessage.hpp"
#include "ovpn/Session.hpp"

using namespace ovpn;

namespace {

class NullHost : public SessionHost {
 public:
  std::uint64_t clientSession = 0;
  void sessionSend(Bytes) override {}
  void sessionProgress(const std::string&) override {}
  bool sessionPushed(const PushOptions&) override { return true; }
  void sessionFailed(const SessionFailure&) override {}
  void sessionKeyReady(std::uint8_t, const DataKeyMaterial&) override {}
  void sessionCount(Stat) override {}
  void sessionLog(const std::string&) override {}
  int sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) override {
    return mbedtls_ssl_setup(ssl, conf);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = TlsCryptV2Key::fromPem(testing::captured::kTlsCryptV2ClientKeyPem);
  NullHost host;
  SessionSettings s;
  s.caPem = testing::captured::kCaPem;
  s.verifyName = "fixture.test";
  s.tlsCryptKey = *key;
  s.username = "user";
  s.password = "password";
  Session session(host, s);
  auto now = TimePoint{} + std::chrono::hours(1);
  session.start(now);
  TlsCryptV2 server(*key, TlsCryptV2::Role::Server, 0);
  // Records: op byte (1) | acked session choice (1) | length (1) | plaintext.
  ByteReader r(ByteView(data, size));
  const std::uint64_t serverSession = 0x1122334455667788ull;
  while (r.remaining() >= 3 && !session.ended()) {
    std::uint8_t op = r.u8();
    std::uint8_t flags = r.u8();
    std::size_t len = r.u8();
    ByteView body = r.take(std::min(len, r.remaining()));
    Bytes plain(body.begin(), body.end());
    if (flags & 1) {
      // A well-formed control message around the fuzzed payload.
      ControlMessage m;
      m.messageId = flags >> 4;
      m.payload = plain;
      plain = m.encode();
    }
    Bytes packet = *server.wrap(op, flags & 2 ? serverSession : serverSession + 1, plain, false);
    session.receive(packet, now);
    now += std::chrono::milliseconds(700);
    session.tick(now);
  }
  return 0;
}
