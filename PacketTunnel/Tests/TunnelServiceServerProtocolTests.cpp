// One client's conversation with the service: refusals, breaches of the protocol, a client going
// away, a failure on stop, and what an earlier version left in the state folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TunnelServiceServerFixture.hpp"

namespace tesk::testing {
namespace {

// A service that cannot serve anyone (its network state's lock cannot be taken) answers every
// hello with its refusal and closes the connection once that is written; a client that did not
// ask for refusals is closed without a word, as before that answer existed. Nothing reaches the
// host.
TEST_F(TunnelServiceServerTest, ARefusingServerAnswersEveryHelloWithItsRefusalAndCloses) {
  onService([&] {
    server_->refuseEveryHello(refusal(TunnelServiceRefusal::networkStateUnavailable));
    return 0;
  });
  for (int i = 0; i < 2; ++i) {
    RawServiceClient client(path());
    client.sendBody(R"({"type":"hello","version":1,"capabilities":["refusals"]})");
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
              R"({"error":{"code":8,"domain":"TeskVPNMacPacketTunnel.OVFailure","underlying":)"
              R"({"code":11,"domain":"TeskVPN.TunnelService"}},"type":"refused"})");
    EXPECT_FALSE(client.read()) << "the refused connection stays open";
  }
  RawServiceClient older(path());
  older.hello();
  EXPECT_FALSE(older.read());
  EXPECT_EQ(onService([&] { return server_->connectionCount(); }), 0u);
  EXPECT_TRUE(providers_.made.empty());
}

TEST_F(TunnelServiceServerTest, ABreachClosesOnlyThatConnection) {
  RawServiceClient owner(path());
  const std::string id = connectTunnel(owner);
  const std::string connected = R"({"id":3,"status":3,"type":"status"})";
  ASSERT_EQ(statusOf(owner, id), connected);

  const std::string hello = R"({"type":"hello","version":1,"capabilities":[]})";
  const std::vector<std::pair<const char*, std::string>> breaches = {
      {"length over 128 KiB", std::string("\x00\x02\x00\x01", 4)},
      {"zero length", std::string(4, '\0')},
      {"request over 8 KiB", tunnelservice::frame(hello) +
                                 tunnelservice::frame(R"({"type":"listConfigurations","id":1})" +
                                                      std::string(9000, ' '))},
      {"not JSON", tunnelservice::frame(hello) + tunnelservice::frame("{oops")},
      {"duplicate key",
       tunnelservice::frame(hello) +
           tunnelservice::frame(R"({"type":"stop","id":1,"id":1,"configurationID":"x"})")},
      {"unknown type",
       tunnelservice::frame(hello) + tunnelservice::frame(R"({"type":"reboot","id":1})")},
      {"wrong version", tunnelservice::frame(R"({"type":"hello","version":2,"capabilities":[]})")},
      {"request before hello", tunnelservice::frame(R"({"type":"listConfigurations","id":1})")},
      {"second hello", tunnelservice::frame(hello) + tunnelservice::frame(hello)},
      {"no hello", ""},
  };
  for (const auto& [name, bytes] : breaches) {
    SCOPED_TRACE(name);
    RawServiceClient intruder(path());
    intruder.sendBytes(bytes);
    EXPECT_TRUE(intruder.closedByPeer());
    EXPECT_EQ(statusOf(owner, id), connected);
  }
  EXPECT_EQ(onService([this] { return providers_.made.size(); }), 1u);
  EXPECT_EQ(onService([this] { return providers_.made.front()->stopReasons.size(); }), 0u);
}

TEST_F(TunnelServiceServerTest, AClientGoingAwayStopsNothing) {
  std::string id;
  {
    RawServiceClient owner(path());
    id = connectTunnel(owner);
  }
  RawServiceClient later(path());
  later.hello();
  ASSERT_TRUE(later.read());
  EXPECT_EQ(statusOf(later, id), R"({"id":3,"status":3,"type":"status"})");
  EXPECT_EQ(onService([this] { return providers_.made.front()->stopReasons.size(); }), 0u);
}

TEST_F(TunnelServiceServerTest, ACleanupFailureOnStopReachesTheClientAsTheLastError) {
  providers_.prepare = [](testing::FakeTunnelProvider& p) {
    p.startNow = std::optional<PlatformError>();
    p.cleanupFailures = 1;
    p.reportCleanupFailure = true;
  };
  RawServiceClient client(path());
  const std::string id = connectTunnel(client);
  ASSERT_EQ(statusOf(client, id), R"({"id":3,"status":3,"type":"status"})");
  EXPECT_EQ(request(client, R"({"type":"stop","id":4,"configurationID":")" + id + R"("})"),
            R"({"id":4,"type":"done"})");
  for (int i = 0; i < 100 && statusOf(client, id) != R"({"id":3,"status":1,"type":"status"})";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string last =
      request(client, R"({"type":"lastDisconnectError","id":5,"configurationID":")" + id + R"("})");
  EXPECT_NE(last.find(R"("domain":"TeskVPNMacPacketTunnel.OVFailure")"), std::string::npos) << last;
  EXPECT_EQ(last.find(R"("error":null)"), std::string::npos) << last;
}

// A record of admitted uids an earlier version left in the state folder is gone once the service
// starts: nothing outlives the memberships it copied.
TEST_F(TunnelServiceServerTest, TheServiceRemovesALeftoverRecordOfAdmittedUids) {
  const auto state = folder_ / "state";
  std::filesystem::create_directories(state);
  const auto record = state / platform::ServiceAdmissionList::fileName;
  std::ofstream(record) << R"({"uids":[65534],"version":1})";
  const std::string socket = (folder_ / "leftover.sock").string();
  auto server = onService([&] {
    TunnelServiceServer::Acceptor acceptor(io_);
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(socket));
    acceptor.listen();
    return TunnelServiceServer::make(io_.get_executor(), std::move(acceptor), host_, allowedGroup,
                                     state);
  });
  EXPECT_FALSE(std::filesystem::exists(record));
  onService([&] {
    server->close();
    return 0;
  });
}

}  // namespace
}  // namespace tesk::testing
