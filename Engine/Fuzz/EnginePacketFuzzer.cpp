// libFuzzer target: every parser that reads bytes from the server or a profile.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Testing/CapturedExchange.hpp"
#include "ovpn/ControlMessage.hpp"
#include "ovpn/DataChannel.hpp"
#include "ovpn/KeyMethod2.hpp"
#include "ovpn/Profile.hpp"
#include "ovpn/PushOptions.hpp"
#include "ovpn/TcpFramer.hpp"
#include "ovpn/TlsCryptV2.hpp"
#include "ovpn/TunPacketCodec.hpp"

using namespace ovpn;

// The first byte picks one of nine parsers and the rest is that parser's input, as bytes or as
// text; results are discarded because only crashes matter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Empty input has no selector byte.
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  ByteView in(data + 1, size - 1);
  std::string text(in.begin(), in.end());
  // Any byte maps to a case, e.g. 0x0A gives 10 % 9 = 1.
  switch (selector % 9) {
    case 0: {
      TcpFramer framer;
      std::vector<Bytes> packets;
      // Feed in uneven chunks so partial headers and bodies are exercised.
      std::size_t pos = 0, step = 1;
      while (pos < in.size()) {
        std::size_t n = std::min(step, in.size() - pos);
        if (framer.feed(in.subspan(pos, n), packets) == TcpFramer::Result::BadLength) break;
        pos += n;
        // Chunk sizes run 1, 4, 13, 40, 24, … and always stay between 1 and 97.
        step = step * 3 % 97 + 1;
      }
      break;
    }
    case 1:
      // Each input is decoded with both values of the flag.
      ControlMessage::decode(in, true);
      ControlMessage::decode(in, false);
      break;
    case 2: {
      std::size_t used = 0;
      KeyMethod2Server::Parse why{};
      auto m = KeyMethod2Server::decode(in, used, why);
      // A decoder that claims more bytes than it had aborts here, so the fuzzer reports it.
      if (m && used > in.size()) __builtin_trap();
      break;
    }
    case 3: {
      PushReplyParser p;
      std::size_t start = 0;
      // `<=` also feeds the text after the last newline; lines stop once the parser answers
      // anything but NeedMore.
      while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        if (p.add(text.substr(start, nl - start)) != PushReplyParser::Result::NeedMore) break;
        start = nl + 1;
      }
      break;
    }
    case 4: {
      std::string error;
      Profile::parse(text, error);
      break;
    }
    case 5: {
      // Parsed once and kept across runs.
      static const auto key = TlsCryptV2Key::fromPem(testing::captured::kTlsCryptV2ClientKeyPem);
      TlsCryptV2 client(*key, TlsCryptV2::Role::Client, 0);
      client.unwrap(in);
      break;
    }
    case 6:
      TlsCryptV2Key::fromBytes(in);
      decodePem(text, "CERTIFICATE");
      break;
    case 7: {
      // Built once and never freed, with keys 0 and 1 under different ciphers, so inputs naming
      // either key id reach decryption.
      static DataChannel* channel = [] {
        auto* c = new DataChannel(DataChannel::Role::Client);
        c->installKey(0, DataChannel::Cipher::Aes256Gcm, Bytes(256, 7));
        c->installKey(1, DataChannel::Cipher::ChaCha20Poly1305, Bytes(256, 9));
        return c;
      }();
      Bytes out;
      channel->decrypt(in, out);
      break;
    }
    case 8:
      TunPacketCodec::decode(in);
      break;
  }
  return 0;
}
