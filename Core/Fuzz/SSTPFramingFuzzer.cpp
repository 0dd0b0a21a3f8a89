// libFuzzer target: the parsers of what an SSTP server sends before and around PPP.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "TeskCore/sstp/SSTPBootstrap.hpp"
#include "TeskCore/sstp/SSTPCryptoBinding.hpp"
#include "TeskCore/sstp/SSTPHTTPSResponse.hpp"
#include "TeskCore/sstp/SSTPPacket.hpp"
#include "TeskCore/sstp/SSTPStreamDecoder.hpp"

using namespace tesk;

// Byte 0 selects the parser with its low two bits and the chunk size with its top five bits, so
// step is 1 to 32; the rest is the server's bytes. Example: selector 25 gives case 1 and step 1 +
// 3 = 4.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const sstp::ByteView in(data + 1, size - 1);
  // Uneven chunks so that partial headers are exercised.
  const std::size_t step = 1 + (selector >> 3);
  try {
    switch (selector % 4) {
      case 0: {
        SSTPStreamDecoder decoder;
        // The input is fed in pieces of `step` bytes with a shorter last piece: 10 bytes with step
        // 4 arrive as 4, 4 and 2, so packets straddle calls.
        for (std::size_t pos = 0; pos < in.size(); pos += step) {
          for (const auto& packet :
               decoder.append(in.subspan(pos, std::min(step, in.size() - pos)))) {
            (void)packet.encoded();
            // A packet that is not a binding request is refused here, and that refusal is
            // swallowed so the rest of the stream still gets decoded.
            try {
              (void)SSTPBindingRequest::decode(packet);
            } catch (const std::exception&) {
            }
          }
        }
        break;
      }
      case 1: {
        const auto packet = SSTPPacket::decode(in);
        // Round trip: re-encoding a decoded packet and decoding it again must give an equal
        // packet, otherwise the run traps.
        if (SSTPPacket::decode(packet.encoded()) != packet) __builtin_trap();
        break;
      }
      case 2: {
        SSTPHTTPSResponse response;
        for (std::size_t pos = 0; pos < in.size(); pos += step)
          (void)response.receive(in.subspan(pos, std::min(step, in.size() - pos)));
        break;
      }
      case 3: {
        SSTPBootstrap machine("sstp.example", 443);
        (void)machine.receive(SSTPTLSEvent::ready({0x30, 0x03, 0x02, 0x01, 0x05}));
        for (std::size_t pos = 0; pos < in.size(); pos += step)
          (void)machine.receive(SSTPTLSEvent::bytes(
              sstp::Bytes(in.begin() + pos, in.begin() + pos + std::min(step, in.size() - pos))));
        break;
      }
    }
  } catch (const std::exception&) {
    // Refusals are the expected outcome for most inputs; crashes and sanitizer reports are not.
  }
  return 0;
}
