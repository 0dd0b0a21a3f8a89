/*
 * Checks the tunnel service codec against fixed JSON. Each client and service message kind is
 * encoded and compared byte for byte with a golden string, then that string is decoded and
 * compared with the original value, so both directions and operator== are exercised. Framing is
 * checked on its own, with a four-byte big-endian length before each body. Broken client input and
 * error chains longer than eight links must throw TunnelServiceProtocolError.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TeskPlatform/service/TunnelServiceCodec.hpp"

namespace tesk::platform {
namespace {

namespace ts = tunnelservice;

// Sets only some fields; the rest keep their defaults, which the golden JSON shows encoded as
// false.
TunnelConfiguration sampleConfiguration() {
  TunnelConfiguration c;
  c.id = "cfg-1";
  c.providerBundleIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
  c.serverAddress = "TeskVPN OV";
  c.providerConfiguration = {{"schemaVersion", 1}};
  c.includeAllNetworks = true;
  // A non-ASCII description: the golden JSON carries it as raw UTF-8, not as escapes.
  c.localizedDescription = "테스크 VPN Mac OV 개발";
  c.enabled = true;
  return c;
}

// The expected encoding of sampleConfiguration(): keys in sorted order, no whitespace, and every
// boolean written even when false. It is spliced in as a nested object wherever a configuration
// appears.
const std::string sampleConfigurationJson =
    R"({"enabled":true,"enforceRoutes":false,"excludeLocalNetworks":false,"id":"cfg-1",)"
    R"("includeAllNetworks":true,"localizedDescription":"테스크 VPN Mac OV 개발",)"
    R"("onDemandEnabled":false,"providerBundleIdentifier":"brenn.teskvpn.macos.zozorazudi.PacketTunnel",)"
    R"("providerConfiguration":{"schemaVersion":1},"serverAddress":"TeskVPN OV"})";

// Three links; the golden JSON omits attemptID where it is nullopt and omits underlying on the
// last link.
PlatformError sampleChain() {
  return PlatformError("TeskVPN.OVProvider", 1003, std::string("A-1"),
                       PlatformError("TeskVPN.OVProgressFlags", 7, std::nullopt,
                                     PlatformError("TeskVPN.OVErrorFlags", 64)));
}

// name labels failures through SCOPED_TRACE; message must encode to exactly json and decode back
// from it.
struct ClientCase {
  const char* name;
  ClientMessage message;
  std::string json;
};

TEST(TunnelServiceCodec, ClientMessagesHaveTheirGoldenJson) {
  TunnelStartOptions options;
  // A data option is written as {"data": base64 of its bytes}, a string option as {"string": ...},
  // with option keys sorted.
  options.values.emplace("tesk.ov.material.v1", TunnelOptionData{"{\"x\":1}"});
  options.values.emplace("attemptID", std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
  // Ids reach 9007199254740991, the largest integer a double holds exactly; the decoder test
  // refuses one more. For "ab", bytes 0x61 0x62 fill two of three slots, giving three characters
  // and one '='.
  const std::vector<ClientCase> cases = {
      {"hello", ServiceHello{1, {"configurations", "tunnel"}},
       R"({"capabilities":["configurations","tunnel"],"type":"hello","version":1})"},
      {"list", ServiceRequestFrame{1, ListConfigurationsRequest{}},
       R"({"id":1,"type":"listConfigurations"})"},
      {"save", ServiceRequestFrame{2, SaveConfigurationRequest{sampleConfiguration()}},
       R"({"configuration":)" + sampleConfigurationJson + R"(,"id":2,"type":"saveConfiguration"})"},
      {"remove", ServiceRequestFrame{3, RemoveConfigurationRequest{"cfg-1"}},
       R"({"configurationID":"cfg-1","id":3,"type":"removeConfiguration"})"},
      {"start", ServiceRequestFrame{4, StartTunnelRequest{"cfg-1", options}},
       R"({"configurationID":"cfg-1","id":4,"options":{"attemptID":{"string":)"
       R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},"tesk.ov.material.v1":{"data":"eyJ4IjoxfQ=="}},)"
       R"("type":"start"})"},
      {"stop", ServiceRequestFrame{5, StopTunnelRequest{"cfg-1"}},
       R"({"configurationID":"cfg-1","id":5,"type":"stop"})"},
      {"status", ServiceRequestFrame{6, StatusRequest{"cfg-1"}},
       R"({"configurationID":"cfg-1","id":6,"type":"status"})"},
      {"lastError", ServiceRequestFrame{7, LastDisconnectErrorRequest{"cfg-1"}},
       R"({"configurationID":"cfg-1","id":7,"type":"lastDisconnectError"})"},
      {"providerMessage",
       ServiceRequestFrame{9007199254740991, ProviderMessageRequest{"cfg-1", "ab"}},
       R"({"configurationID":"cfg-1","data":"YWI=","id":9007199254740991,"type":"providerMessage"})"},
  };
  // Decoding the golden string must give a value equal to the one that was encoded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ts::encode(c.message), c.json);
    EXPECT_EQ(ts::decodeClientMessage(c.json), c.message);
  }
}

struct ServiceCase {
  const char* name;
  ServiceMessage message;
  std::string json;
};

// An absent error or provider reply is encoded as an explicit null rather than a missing key, and
// an empty list as [].
TEST(TunnelServiceCodec, ServiceMessagesHaveTheirGoldenJson) {
  const std::vector<ServiceCase> cases = {
      {"hello", ServiceHello{1, {}}, R"({"capabilities":[],"type":"hello","version":1})"},
      {"configurations", ServiceReplyFrame{1, ConfigurationsReply{{{sampleConfiguration(), 3}}}},
       R"({"configurations":[{"configuration":)" + sampleConfigurationJson +
           R"(,"status":3}],"id":1,"type":"configurations"})"},
      {"empty list", ServiceReplyFrame{1, ConfigurationsReply{}},
       R"({"configurations":[],"id":1,"type":"configurations"})"},
      {"saved", ServiceReplyFrame{2, ConfigurationSavedReply{sampleConfiguration()}},
       R"({"configuration":)" + sampleConfigurationJson +
           R"(,"id":2,"type":"configurationSaved"})"},
      {"done", ServiceReplyFrame{3, DoneReply{}}, R"({"id":3,"type":"done"})"},
      {"status", ServiceReplyFrame{6, StatusReply{2}}, R"({"id":6,"status":2,"type":"status"})"},
      {"no last error", ServiceReplyFrame{7, LastDisconnectErrorReply{}},
       R"({"error":null,"id":7,"type":"lastDisconnectError"})"},
      {"last error chain", ServiceReplyFrame{7, LastDisconnectErrorReply{sampleChain()}},
       R"({"error":{"attemptID":"A-1","code":1003,"domain":"TeskVPN.OVProvider","underlying":)"
       R"({"code":7,"domain":"TeskVPN.OVProgressFlags","underlying":{"code":64,"domain":)"
       R"("TeskVPN.OVErrorFlags"}}},"id":7,"type":"lastDisconnectError"})"},
      {"provider reply", ServiceReplyFrame{8, ProviderMessageReply{std::string("{}")}},
       R"({"data":"e30=","id":8,"type":"providerMessage"})"},
      {"no provider reply", ServiceReplyFrame{8, ProviderMessageReply{}},
       R"({"data":null,"id":8,"type":"providerMessage"})"},
      {"error",
       ServiceReplyFrame{4, ErrorReply{PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8)}},
       R"({"error":{"code":8,"domain":"TeskVPNMacPacketTunnel.OVFailure"},"id":4,"type":"error"})"},
      {"event", StatusChangedEvent{"cfg-1", 4},
       R"({"configurationID":"cfg-1","status":4,"type":"statusChanged"})"},
      {"refused",
       ServiceRefusal{PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8, std::nullopt,
                                    PlatformError("TeskVPN.TunnelService", 11))},
       R"({"error":{"code":8,"domain":"TeskVPNMacPacketTunnel.OVFailure","underlying":)"
       R"({"code":11,"domain":"TeskVPN.TunnelService"}},"type":"refused"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ts::encode(c.message), c.json);
    EXPECT_EQ(ts::decodeServiceMessage(c.json), c.message);
  }
}

// frame() prefixes the body with its length in four big-endian bytes and frameLength() reads such
// a header: 00 00 01 02 is 258, 00 02 00 01 is 131073.
TEST(TunnelServiceCodec, FramesCarryABigEndianLength) {
  const std::string framed = ts::frame(std::string(0x0102, 'x'));
  ASSERT_EQ(framed.size(), 4u + 0x0102);
  EXPECT_EQ(framed.substr(0, 4), std::string("\x00\x00\x01\x02", 4));
  EXPECT_EQ(ts::frameLength({0x00, 0x02, 0x00, 0x01}), 0x020001u);
  EXPECT_THROW(ts::frame(""), TunnelServiceProtocolError);
}

TEST(TunnelServiceCodec, ClientDecoderRefusesBrokenMessages) {
  // A valid request followed by these spaces is still well-formed JSON, so its refusal can only
  // come from the size limit.
  const std::string pad(ts::maxRequestBytes, ' ');
  // Each body must throw: duplicate, extra or missing keys; ids outside 1 to 9007199254740991 or
  // not written as integers; a string version; provider data that is not base64 or whose 5464
  // characters decode to 4098 bytes; an option of both kinds or not an object; a start body past
  // maxStartBytes.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not json", "hello"},
      {"array", "[]"},
      {"duplicate key", R"({"type":"stop","id":1,"id":2,"configurationID":"c"})"},
      {"unknown type", R"({"type":"reboot","id":1})"},
      {"no type", R"({"id":1})"},
      {"extra key", R"({"type":"stop","id":1,"configurationID":"c","force":true})"},
      {"missing key", R"({"type":"stop","id":1})"},
      {"id zero", R"({"type":"listConfigurations","id":0})"},
      {"id too big", R"({"type":"listConfigurations","id":9007199254740992})"},
      {"id as float", R"({"type":"listConfigurations","id":1.0})"},
      {"id as bool", R"({"type":"listConfigurations","id":true})"},
      {"version as string", R"({"type":"hello","version":"1","capabilities":[]})"},
      {"request over 8 KiB", R"({"type":"listConfigurations","id":1})" + pad},
      {"provider data not base64",
       R"({"type":"providerMessage","id":1,"configurationID":"c","data":"*"})"},
      {"provider data over 4 KiB",
       R"({"type":"providerMessage","id":1,"configurationID":"c","data":")" +
           std::string(5464, 'A') + R"("})"},
      {"option of two kinds",
       R"({"type":"start","id":1,"configurationID":"c","options":{"k":{"data":"","string":""}}})"},
      {"option not an object",
       R"({"type":"start","id":1,"configurationID":"c","options":{"k":"v"}})"},
      {"start over 128 KiB",
       R"({"type":"start","id":1,"configurationID":"c","options":{"k":{"string":")" +
           std::string(ts::maxStartBytes, 'a') + R"("}}})"},
      {"configuration missing a field",
       R"({"type":"saveConfiguration","id":1,"configuration":{"id":""}})"},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(ts::decodeClientMessage(body), TunnelServiceProtocolError);
  }
}

// Eight links round-trip; a ninth is refused both when encoding and when decoding a peer's JSON.
TEST(TunnelServiceCodec, ErrorChainsAreBoundedAtEightLinks) {
  auto chain = [](int links) {
    std::optional<PlatformError> error;
    // Each pass wraps the previous chain, so chain(8) has code 7 outermost and code 0 innermost.
    for (int i = 0; i < links; ++i) error = PlatformError("d", i, std::nullopt, error);
    return *error;
  };
  const ServiceMessage eight = ServiceReplyFrame{1, ErrorReply{chain(8)}};
  EXPECT_EQ(ts::decodeServiceMessage(ts::encode(eight)), eight);
  EXPECT_THROW(ts::encode(ServiceMessage(ServiceReplyFrame{1, ErrorReply{chain(9)}})),
               TunnelServiceProtocolError);
  // A peer that writes a ninth link by hand is refused as well.
  std::string nine = R"({"code":0,"domain":"d"})";
  // One link wrapped eight times gives nine.
  for (int i = 0; i < 8; ++i) nine = R"({"code":0,"domain":"d","underlying":)" + nine + "}";
  EXPECT_THROW(ts::decodeServiceMessage(R"({"type":"error","id":1,"error":)" + nine + "}"),
               TunnelServiceProtocolError);
}

TEST(TunnelServiceCodec, StartOptionsPrintRedacted) {
  TunnelStartOptions options;
  options.values.emplace("tesk.ov.material.v1", TunnelOptionData{"ticket-bytes"});
  // Options print as a fixed placeholder, so their values stay out of failure messages.
  EXPECT_EQ(::testing::PrintToString(options), "TunnelStartOptions(<redacted>)");
}

}  // namespace
}  // namespace tesk::platform
