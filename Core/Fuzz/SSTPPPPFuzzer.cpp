// libFuzzer target: the PPP parsers and negotiations fed with what a server may send.
#include <cstddef>
#include <cstdint>

#include "TeskCore/sstp/MSCHAPv2Challenge.hpp"
#include "TeskCore/sstp/MSCHAPv2Packets.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"
#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPLCPAuthentication.hpp"
#include "TeskCore/sstp/SSTPLCPNegotiation.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"

using namespace tesk;

namespace {

// Splits the input into control packets: one length byte, then that many bytes.
template <class F>
void eachPacket(sstp::ByteView in, F&& f) {
  // Example: {5, a, b} reads length 5, takes only the 2 bytes left, decodes them and ends with pos
  // at 3.
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t length = in[pos++];
    const std::size_t take = std::min(length, in.size() - pos);
    // A refused packet is skipped; the next byte after it is read as the next length.
    try {
      f(PPPControlPacket::decode(in.subspan(pos, take)));
    } catch (const std::exception&) {
    }
    pos += take;
  }
}

}  // namespace

// Byte 0 modulo 6 picks the target; the other bytes are its input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const sstp::ByteView in(data + 1, size - 1);
  try {
    switch (selector % 6) {
      case 0: {
        const auto frame = SSTPPPPFrame::decode(in);
        // Round trip: a decoded frame re-encoded must decode to an equal frame.
        if (SSTPPPPFrame::decode(frame.encoded()) != frame) __builtin_trap();
        break;
      }
      case 1: {
        // One negotiation object receives every packet in order, so state left by earlier packets
        // shapes how later ones are handled.
        SSTPLCPNegotiation lcp(1);
        eachPacket(in, [&](const PPPControlPacket& p) { (void)lcp.receive(p); });
        break;
      }
      case 2: {
        // Keys and the other argument are fixed, so only the received packets vary between runs.
        SSTPIPCP ipcp(SSTPAuthenticatedKeys{platform::SecretBytes(sstp::Bytes(32, 1))}, 32);
        eachPacket(in, [&](const PPPControlPacket& p) { (void)ipcp.receive(p); });
        break;
      }
      case 3: {
        const auto packet = PPPControlPacket::decode(in);
        // Each of the three readers sees the same packet. The first two catch their own refusals
        // so the later readers still run; a refusal from verifySuccess goes to the outer catch.
        try {
          (void)MSCHAPv2Challenge::decode(packet);
        } catch (const std::exception&) {
        }
        try {
          (void)SSTPLCPAuthentication::evaluate(packet);
        } catch (const std::exception&) {
        }
        // The packet's own identifier is passed as the expected one, together with a fixed 20-byte
        // value.
        MSCHAPv2Packets::verifySuccess(packet, packet.identifier, sstp::Bytes(20, 0xAB));
        break;
      }
      case 4:
        // The whole input is checked as one IPv4 packet against fixed addresses.
        SSTPIPv4::validate(in, 1500, "10.0.0.2", "192.0.2.1", true);
        break;
      case 5:
        (void)SSTPIPv4::address(
            std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
        break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
