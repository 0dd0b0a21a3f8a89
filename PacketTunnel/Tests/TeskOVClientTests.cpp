// The native client's reading of engine events and its tunnel-builder calls, without a server.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "TeskPacketTunnel/native/TeskOVClient.hpp"
#include "Testing/NativeTestMaterial.hpp"

namespace tesk {
namespace {

using testing::RecordingCallbacks;
using Mapping = TeskOVEventMapping;

// Only the name and the two flags are set; every other field keeps the value a default-constructed
// ovpn::Event has, so the client reacts to nothing but these three inputs.
ovpn::Event event(const std::string& name, bool error = false, bool fatal = false) {
  ovpn::Event e;
  e.name = name;
  e.error = error;
  e.fatal = fatal;
  return e;
}

// One row of the table: the event to feed, the failure code the mapping should then hold, and the
// exact event codes the callbacks should have received, in order.
struct EventCase {
  const char* name;
  bool error;
  bool fatal;
  // Zero means the event is not a failure; any nonzero code except 8 is also expected to request a
  // stop.
  std::uint32_t failureCode;
  // Empty when the event should reach no callback at all, as for GET_CONFIG and ASSIGN_IP.
  std::vector<std::int32_t> sent;
};

// Parameterised test names show the case's name, not its bytes.
void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.name;
}

class TeskOVClientEvent : public ::testing::TestWithParam<EventCase> {};

// Each case gets a fresh recorder and client, so every row is judged on a single event with no
// earlier state.
TEST_P(TeskOVClientEvent, RecordsItsCodeAndStopsOnFailure) {
  const auto& c = GetParam();
  RecordingCallbacks rec;
  TeskOVClient client(rec.callbacks());
  client.event(event(c.name, c.error, c.fatal));
  EXPECT_EQ(client.mapping().failureCode(), c.failureCode);
  EXPECT_EQ(rec.recordedEvents(), c.sent);
  // Worked cases: RECONNECTING gives 9 and stops, DISCONNECTED gives 8 and does not stop, and
  // RESOLVE gives 0 and does not stop.
  EXPECT_EQ(client.mapping().stopRequested(), c.failureCode != 0 && c.failureCode != 8);
}

// The code follows the name, not the flags: TLS_VERSION_MIN with fatal false still gives 3, and
// COMPRESS_ERROR with error false still gives 7. Every failure sends exactly one 5. The progress
// names RESOLVE, WAIT and CONNECTING send 1. The last argument names each instance after its
// event.
INSTANTIATE_TEST_SUITE_P(
    TeskOVClient, TeskOVClientEvent,
    ::testing::Values(
        EventCase{"AUTH_FAILED", true, true, 2, {5}},
        EventCase{"CERT_VERIFY_FAIL", true, true, 3, {5}},
        EventCase{"TLS_VERSION_MIN", true, false, 3, {5}},
        EventCase{"TLS_ALERT_HANDSHAKE_FAILURE", true, true, 3, {5}},
        EventCase{"SSL_SETUP_FAILED", true, true, 3, {5}},
        EventCase{"TCP_OVER_TLS_ERROR", true, false, 3, {5}},
        EventCase{"CONNECTION_TIMEOUT", true, true, 4, {5}},
        EventCase{"INACTIVE_TIMEOUT", true, true, 4, {5}},
        EventCase{"KEEPALIVE_TIMEOUT", true, false, 4, {5}},
        EventCase{"TRANSPORT_ERROR", true, false, 5, {5}},
        EventCase{"NETWORK_EOF_ERROR", true, false, 5, {5}},
        EventCase{"RESOLVE_ERROR", true, false, 5, {5}},
        EventCase{"TCP_SIZE_ERROR", true, false, 5, {5}},
        EventCase{"TUN_SETUP_FAILED", true, true, 6, {5}},
        EventCase{"TUN_ERROR", true, false, 6, {5}},
        EventCase{"TUN_IFACE_CREATE", true, true, 7, {5}},
        EventCase{"PROXY_ERROR", true, false, 7, {5}},
        EventCase{"SESSION_EXPIRED", true, true, 7, {5}},
        EventCase{"COMPRESS_ERROR", false, true, 7, {5}},
        EventCase{"CONNECTED", false, false, 6, {5}},  // nothing established
        EventCase{"RECONNECTING", false, false, 9, {3}},
        EventCase{"DISCONNECTED", false, false, 8, {4}}, EventCase{"RESOLVE", false, false, 0, {1}},
        EventCase{"WAIT", false, false, 0, {1}}, EventCase{"CONNECTING", false, false, 0, {1}},
        EventCase{"GET_CONFIG", false, false, 0, {}}, EventCase{"ASSIGN_IP", false, false, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Once a failure has asked for a stop, later failures and DISCONNECTED neither replace its code
// nor send anything.
TEST(TeskOVClient, FirstFailureSticksAndNothingCountsAfterAStop) {
  RecordingCallbacks rec;
  TeskOVClient client(rec.callbacks());
  client.event(event("TRANSPORT_ERROR", true));
  client.event(event("AUTH_FAILED", true, true));
  client.event(event("DISCONNECTED"));
  // Still 5 from TRANSPORT_ERROR, not 2 from AUTH_FAILED, and DISCONNECTED's 8 did not overwrite
  // it either.
  EXPECT_EQ(client.mapping().failureCode(), 5u);
  EXPECT_EQ(rec.recordedEvents(), (std::vector<std::int32_t>{5}));

  // This client shares `rec` with the first one, so the recorded list below still holds that
  // client's single 5.
  TeskOVClient stopped(rec.callbacks());
  // The stop comes before any event, so none of the events below can set a failure code or send
  // one.
  stopped.requestStop();
  for (const char* name : {"AUTH_FAILED", "CONNECTED", "RECONNECTING", "DISCONNECTED", "WAIT"}) {
    // Only AUTH_FAILED is flagged as an error; the other four use the defaults.
    stopped.event(event(name, std::string(name) == "AUTH_FAILED"));
  }
  EXPECT_EQ(stopped.mapping().failureCode(), 0u);
  EXPECT_EQ(rec.recordedEvents(), (std::vector<std::int32_t>{5}));  // nothing more sent
  // Progress bits still count after a stop.
  EXPECT_EQ(stopped.mapping().progressFlags(), Mapping::progressConnected | Mapping::progressWait);
}

// Five non-failure events in a row leave the flags at 0x0f and no failure code, although
// GET_CONFIG and ASSIGN_IP send nothing.
TEST(TeskOVClient, ProgressBitsFollowTheEvents) {
  RecordingCallbacks rec;
  TeskOVClient client(rec.callbacks());
  for (const char* name : {"RESOLVE", "WAIT", "CONNECTING", "GET_CONFIG", "ASSIGN_IP"}) {
    client.event(event(name));
  }
  EXPECT_EQ(client.mapping().progressFlags(), 0x0fu);
  EXPECT_EQ(client.mapping().failureCode(), 0u);
}

// Builds the plan the 2.6 test server pushes, as the engine's tunnel set-up calls it.
void buildTypicalPlan(TeskOVClient& client, const ovpn::DnsOptions& dns) {
  // A failed ASSERT returns only from this helper; the calling test carries on, and its later
  // expectations fail instead.
  ASSERT_TRUE(client.tun_builder_new());
  // The last flag is false; the same call with it true is refused by the resolver test. The
  // gateway does not appear in the plan.
  ASSERT_TRUE(client.tun_builder_add_address("10.213.0.2", 24, "10.213.0.1", false, false));
  // Ends up as the one entry of includedRoutes in the plan.
  ASSERT_TRUE(client.tun_builder_add_route("10.213.1.0", 24, -1, false));
  ASSERT_TRUE(client.tun_builder_set_dns_options(dns));
  ASSERT_TRUE(client.tun_builder_set_remote_address("198.18.0.1", false));
  // Layer 3 is accepted, and layer 2 is refused.
  ASSERT_TRUE(client.tun_builder_set_layer(3));
  ASSERT_TRUE(client.tun_builder_set_mtu(1400));
  // The session name is not part of the plan JSON.
  ASSERT_TRUE(client.tun_builder_set_session_name("198.18.0.1"));
}

// A DNS setting with a single address on server 0; port 0 is the default, and the builder accepts
// it just as it accepts 53.
ovpn::DnsOptions resolver(const std::string& address, unsigned port = 0) {
  ovpn::DnsOptions dns;
  dns.servers[0].addresses.push_back({address, port});
  return dns;
}

TEST(TeskOVClient, EstablishHandsTheCompactPlanOverAndEnablesConnected) {
  RecordingCallbacks rec;
  // The establish callback returns this value, and tun_builder_establish hands it back unchanged.
  rec.descriptor = 42;
  TeskOVClient client(rec.callbacks());
  buildTypicalPlan(client, resolver("10.213.0.1"));
  EXPECT_EQ(client.tun_builder_establish(), 42);
  ASSERT_EQ(rec.recordedPlans().size(), 1u);
  // The plan is compact JSON with its keys in alphabetical order and no spaces. The DNS server
  // appears only as a plain address. excludedRoutes is present even when it is empty.
  EXPECT_EQ(rec.recordedPlans()[0],
            R"({"addresses":[{"address":"10.213.0.2","prefix":24}],"dnsServers":["10.213.0.1"],)"
            R"("excludedRoutes":[],"includedRoutes":[{"address":"10.213.1.0","prefix":24}],)"
            R"("mtu":1400,"remoteAddress":"198.18.0.1"})");
  // A granted descriptor sets both flags; a refused one sets only progressEstablishAsked.
  EXPECT_EQ(client.mapping().progressFlags(),
            Mapping::progressEstablishAsked | Mapping::progressEstablished);
  client.event(event("CONNECTED"));
  EXPECT_EQ(client.mapping().failureCode(), 0u);
  // With a tunnel established, CONNECTED sends 2 and no failure, unlike the table's CONNECTED,
  // which gives code 6 and sends 5.
  EXPECT_EQ(rec.recordedEvents(), (std::vector<std::int32_t>{2}));
  // This matches the forced setting tunPersist false.
  EXPECT_FALSE(client.tun_builder_persist());

  // A teardown forgets the descriptor: a later CONNECTED is out of order.
  client.tun_builder_teardown(true);
  client.event(event("CONNECTED"));
  // 6 is the same code CONNECTED gives when no establish ever succeeded.
  EXPECT_EQ(client.mapping().failureCode(), 6u);
}

// One client takes every call, so a refusal does not block a later valid setting. Plain resolvers
// on port 53 with DNSSEC optional are accepted. Port 853, DNSSEC required, search or split
// domains, TLS or HTTPS transport and an SNI name are all refused.
TEST(TeskOVClient, ResolverSettingsTheServiceCannotInstallAreRefused) {
  RecordingCallbacks rec;
  TeskOVClient client(rec.callbacks());
  ASSERT_TRUE(client.tun_builder_new());
  EXPECT_TRUE(client.tun_builder_set_dns_options(resolver("10.213.0.1", 53)));
  EXPECT_FALSE(client.tun_builder_set_dns_options(resolver("10.213.0.1", 853)));
  auto optional = resolver("10.213.0.1");
  optional.servers[0].dnssec = ovpn::DnsServer::Security::Optional;
  EXPECT_TRUE(client.tun_builder_set_dns_options(optional));
  auto required = optional;
  required.servers[0].dnssec = ovpn::DnsServer::Security::Yes;
  EXPECT_FALSE(client.tun_builder_set_dns_options(required));
  auto search = resolver("10.213.0.1");
  search.search_domains.push_back({"corp.test"});
  EXPECT_FALSE(client.tun_builder_set_dns_options(search));
  auto split = resolver("10.213.0.1");
  split.servers[0].domains.push_back({"corp.test"});
  EXPECT_FALSE(client.tun_builder_set_dns_options(split));
  for (auto transport : {ovpn::DnsServer::Transport::TLS, ovpn::DnsServer::Transport::HTTPS}) {
    auto encrypted = resolver("10.213.0.1");
    encrypted.servers[0].transport = transport;
    EXPECT_FALSE(client.tun_builder_set_dns_options(encrypted));
  }
  auto named = resolver("10.213.0.1");
  named.servers[0].sni = "dns.test";
  EXPECT_FALSE(client.tun_builder_set_dns_options(named));
  // The same address call as the typical plan, but with the last flag true, is refused.
  EXPECT_FALSE(client.tun_builder_add_address("10.213.0.6", 30, "10.213.0.5", false, true));
  EXPECT_FALSE(client.tun_builder_set_layer(2));
}

// Four independent blocks, each with its own client, cover the ways establish can end with -1.
TEST(TeskOVClient, EstablishGivesNoDescriptorWhenRefusedOrStopping) {
  {
    RecordingCallbacks rec;
    // The callback refuses. The plan is still recorded once, and a later CONNECTED then counts as
    // failure 6.
    rec.descriptor = -1;
    TeskOVClient client(rec.callbacks());
    buildTypicalPlan(client, resolver("10.213.0.1"));
    EXPECT_EQ(client.tun_builder_establish(), -1);
    EXPECT_EQ(rec.recordedPlans().size(), 1u);
    EXPECT_EQ(client.mapping().progressFlags(), Mapping::progressEstablishAsked);
    client.event(event("CONNECTED"));
    EXPECT_EQ(client.mapping().failureCode(), 6u);
  }
  {
    // A started bridge that cannot be served on the engine's loop (its flow is read on a thread
    // only): no tunnel rather than packets that never reach the engine's loop.
    struct ThreadOnlyFlow final : OVPacketFlow {
      // The handler is never called, so this flow's packets can only be produced elsewhere.
      void readPackets(ReadHandler) override {}
      bool writePackets(const Packets&, const Protocols&) override { return true; }
    };
    RecordingCallbacks rec;
    // The bridge is started so that engineDescriptor gives a real descriptor. Even with the
    // callback returning it, establish gives -1 after the plan has been sent.
    rec.bridge = std::make_shared<OVPacketBridge>(std::make_shared<ThreadOnlyFlow>(), [] {});
    rec.bridge->start();
    rec.descriptor = rec.bridge->engineDescriptor();
    TeskOVClient client(rec.callbacks());
    buildTypicalPlan(client, resolver("10.213.0.1"));
    EXPECT_EQ(client.tun_builder_establish(), -1);
    EXPECT_EQ(rec.recordedPlans().size(), 1u);
    EXPECT_EQ(client.mapping().progressFlags(), Mapping::progressEstablishAsked);
  }
  {
    // A stop that arrives while the callback runs withholds the descriptor.
    struct StopDuring {
      // Set after construction, because the client is given its callbacks when it is built.
      TeskOVClient* client = nullptr;
      // Asks for a stop from inside the callback and still returns a descriptor (9). Establish
      // must not pass this descriptor on.
      static std::int32_t establish(void* context, const char*, size_t, tesk_ov_relay*) {
        static_cast<StopDuring*>(context)->client->requestStop();
        return 9;
      }
      static void event(void*, std::int32_t) {}
    } stopDuring;
    // Callback fields go in the order context, establish, event.
    TeskOVClient client({&stopDuring, &StopDuring::establish, &StopDuring::event});
    stopDuring.client = &client;
    buildTypicalPlan(client, resolver("10.213.0.1"));
    EXPECT_EQ(client.tun_builder_establish(), -1);
    EXPECT_EQ(client.mapping().progressFlags(), Mapping::progressEstablishAsked);
  }
  {
    RecordingCallbacks rec;
    TeskOVClient client(rec.callbacks());
    buildTypicalPlan(client, resolver("10.213.0.1"));
    // The stop comes after the plan is built but before establish, so the callback is never
    // reached and no plan is recorded.
    client.requestStop();
    EXPECT_EQ(client.tun_builder_establish(), -1);
    EXPECT_TRUE(rec.recordedPlans().empty());
    // Once stopping every builder call refuses, except the layer check.
    EXPECT_FALSE(client.tun_builder_new());
    EXPECT_FALSE(client.tun_builder_add_route("10.0.0.0", 8, -1, false));
    EXPECT_FALSE(client.tun_builder_set_mtu(1500));
    EXPECT_FALSE(client.tun_builder_set_remote_address("198.18.0.1", false));
    EXPECT_TRUE(client.tun_builder_set_layer(3));
  }
}

// forcedConfig passes the profile text through unchanged and fixes every other setting shown here.
TEST(TeskOVClient, ForcedSettingsAndQuietErrorFlags) {
  const auto config = TeskOVClient::forcedConfig("profile");
  EXPECT_EQ(config.content, "profile");
  EXPECT_EQ(config.protoOverride, "tcp");
  EXPECT_EQ(config.allowUnusedAddrFamilies, "no");
  EXPECT_EQ(config.compressionMode, "no");
  EXPECT_EQ(config.guiVersion, "TeskVPN-iOS development");
  EXPECT_EQ(config.hwAddrOverride, "teskvpn-ios");
  EXPECT_EQ(config.connTimeout, 20);
  EXPECT_EQ(config.clockTickMS, 0u);
  EXPECT_TRUE(config.disableClientCert);
  EXPECT_FALSE(config.tunPersist);
  EXPECT_FALSE(config.googleDnsFallback);
  EXPECT_FALSE(config.retryOnAuthFailed);

  RecordingCallbacks rec;
  TeskOVClient client(rec.callbacks());
  EXPECT_EQ(client.errorFlags(), 0u);
  // A connection timeout ends the attempt rather than pausing it.
  EXPECT_FALSE(client.pause_on_connection_timeout());
  // Every error-flag name is a statistic the engine keeps.
  for (auto name : TeskOVClient::errorFlagNames) {
    bool found = false;
    // A linear search through every statistic name the engine reports.
    for (int i = 0; i < ovpn::Client::stats_n(); ++i) found |= ovpn::Client::stats_name(i) == name;
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
}  // namespace tesk
