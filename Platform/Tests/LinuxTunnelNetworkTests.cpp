// The tunnel network facade over recording fakes of its layers: the order it applies and removes
// in, all or nothing, and what it never touches.
#include <errno.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "LinuxTunnelNetworkFixture.hpp"

namespace tesk::platform {
namespace {

TEST_F(LinuxTunnelNetworkTest, AppliesInOrderAndRemovesInReverse) {
  auto network = make();
  // A connect readies the leak blocking's transaction first. Once applied, the next one stands
  // ready for a put-back: dropping the connect's handle then gives nothing up, the removal does.
  auto prepared = network->prepare();
  EXPECT_EQ(layers_.model->log, Lines{"filter prepare"});
  layers_.model->log.clear();
  network->apply(ipv4Plan(), kDevice);
  prepared.reset();
  ASSERT_FALSE(layers_.model->log.empty());
  EXPECT_EQ(layers_.model->log.back(), "filter prepare");
  layers_.model->log.pop_back();
  // The leak blocking goes in beside the other steps, on a thread of its own, but always before
  // the DNS changes.
  Lines log = layers_.model->log;
  const auto filter = std::find(log.begin(), log.end(), "filter+ ");
  ASSERT_NE(filter, log.end());
  EXPECT_LT(filter - log.begin(),
            std::find(log.begin(), log.end(), "dns+ 7 10.8.0.1") - log.begin());
  log.erase(filter);
  const Lines applied{
      "mtu 7 1400",
      "address+ 7 10.8.0.2/24",
      "up 7",
      "path 198.51.100.7",
      "path 192.168.50.0",
      "route+ 198.51.100.7/32 via 192.0.2.1 dev 2",
      "route+ 192.168.50.0/24 via 192.0.2.1 dev 2",
      "route+ 0.0.0.0/1 dev 7",
      "route+ 128.0.0.0/1 dev 7",
      "route+ 10.9.0.0/16 dev 7",  // listed twice in two spellings, installed once
      "route+ ::/1 unreachable",   // the tunnel carries no IPv6: nothing leaves outside it
      "route+ 8000::/1 unreachable",
      "dns+ 7 10.8.0.1",
  };
  EXPECT_EQ(log, applied);
  EXPECT_TRUE(journalExists());

  layers_.model->log.clear();
  network->remove();
  EXPECT_EQ(layers_.model->log, (Lines{
                                    "dns- 7 10.8.0.1",
                                    "route- 8000::/1 unreachable",
                                    "route- ::/1 unreachable",
                                    "route- 10.9.0.0/16 dev 7",
                                    "route- 128.0.0.0/1 dev 7",
                                    "route- 0.0.0.0/1 dev 7",
                                    "route- 192.168.50.0/24 via 192.0.2.1 dev 2",
                                    "route- 198.51.100.7/32 via 192.0.2.1 dev 2",
                                    "filter- ",
                                    "address- 7 10.8.0.2/24",
                                    "filter release",
                                }));
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
  network->remove();  // nothing applied: nothing happens
  EXPECT_EQ(layers_.model->log.size(), 11u);
}

TEST_F(LinuxTunnelNetworkTest, DualStackGetsHalvesOfBothFamiliesAndNoUnreachableRoutes) {
  TunnelNetworkSettings settings = ipv4Plan();
  settings.addresses.push_back({"fd00:8::2", 64});
  settings.includedRoutes = {{"::", 0}};
  settings.excludedRoutes.clear();
  make()->apply(settings, kDevice);
  const std::set<std::string> routes{"route 198.51.100.7/32 via 192.0.2.1 dev 2",
                                     "route 0.0.0.0/1 dev 7", "route 128.0.0.0/1 dev 7",
                                     "route ::/1 dev 7", "route 8000::/1 dev 7"};
  std::set<std::string> installedRoutes;
  for (const std::string& line : installed()) {
    if (line.rfind("route ", 0) == 0) installedRoutes.insert(line);
  }
  EXPECT_EQ(installedRoutes, routes);
}

TEST_F(LinuxTunnelNetworkTest, AHostWithoutIPv6GetsNoIPv6RoutesOrRules) {
  layers_.model->hostIPv6 = false;
  auto network = make();
  network->apply(ipv4Plan(), kDevice);
  for (const std::string& line : installed()) {
    EXPECT_EQ(line.find("::"), std::string::npos) << line;
  }
  EXPECT_EQ(installed().count("route 0.0.0.0/1 dev 7"), 1u);
  network->remove();
  EXPECT_TRUE(installed().empty());
}

struct FailureCase {
  const char* failAt;
  TunnelNetworkStep step;
};

class ApplyFailureTest : public LinuxTunnelNetworkTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ApplyFailureTest, UndoesEverythingAndReportsTheStep) {
  layers_.model->failPrefix = GetParam().failAt;
  layers_.model->failErrno = EACCES;
  auto network = make();
  try {
    network->apply(ipv4Plan(), kDevice);
    FAIL() << "apply succeeded";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), GetParam().step);
    EXPECT_EQ(error.errorNumber(), EACCES);
    EXPECT_EQ(error.domain(), "TeskVPN.TunnelNetwork");
    EXPECT_EQ(error.code(), static_cast<int>(GetParam().step));
  }
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
  network->apply(ipv4Plan(), kDevice);  // nothing left applied: a new apply goes through
  EXPECT_FALSE(installed().empty());
}

INSTANTIATE_TEST_SUITE_P(EachStep, ApplyFailureTest,
                         ::testing::Values(FailureCase{"mtu", TunnelNetworkStep::link},
                                           FailureCase{"address+", TunnelNetworkStep::addresses},
                                           FailureCase{"up", TunnelNetworkStep::linkUp},
                                           FailureCase{"path", TunnelNetworkStep::serverRoute},
                                           FailureCase{"filter+", TunnelNetworkStep::packetFilter},
                                           FailureCase{"route+ 10.9", TunnelNetworkStep::routes},
                                           FailureCase{"dns+", TunnelNetworkStep::resolvers}),
                         [](const auto& info) { return std::string(nameOf(info.param.step)); });

TEST_F(LinuxTunnelNetworkTest, ARouteThatWasThereBeforeIsNeverUndone) {
  const std::string theirs = "route 192.168.50.0/24 via 192.0.2.1 dev 2";
  layers_.model->preexisting.insert("192.168.50.0/24 via 192.0.2.1 dev 2");
  layers_.model->installed.insert(theirs);
  {  // a process killed after the routes went in, then a start-up restore
    auto network = make();
    network->setStepObserver([](TunnelNetworkStep step) {
      if (step == TunnelNetworkStep::resolvers) throw Crash{};
    });
    EXPECT_THROW(network->apply(ipv4Plan(), kDevice), Crash);
    make()->restoreAtStartup();
    EXPECT_EQ(installed(), std::set<std::string>{theirs});
  }
  {  // a later route failing: the undo of the failed apply
    layers_.model->failPrefix = "route+ 10.9";
    layers_.model->failErrno = EEXIST + 1000;
    EXPECT_THROW(make()->apply(ipv4Plan(), kDevice), TunnelNetworkError);
    EXPECT_EQ(installed(), std::set<std::string>{theirs});
  }
  {  // and a plain remove
    auto network = make();
    network->apply(ipv4Plan(), kDevice);
    network->remove();
    EXPECT_EQ(installed(), std::set<std::string>{theirs});
  }
}

TEST_F(LinuxTunnelNetworkTest, AFailedRemoveKeepsWhatIsLeftForTheNextTry) {
  auto network = make();
  network->apply(ipv4Plan(), kDevice);
  layers_.model->failPrefix = "route- 0.0.0.0/1";
  layers_.model->failErrno = EPERM;
  try {
    network->remove();
    FAIL() << "remove succeeded";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), TunnelNetworkStep::removal);
    EXPECT_EQ(error.errorNumber(), EPERM);
  }
  EXPECT_EQ(installed(), (std::set<std::string>{"route 0.0.0.0/1 dev 7"}));
  EXPECT_TRUE(journalExists());
  // A second remove tries the rest again, and fails as long as it cannot be undone: a stop's
  // retry never reports a cleanup that did not happen.
  layers_.model->failPrefix = "route- 0.0.0.0/1";
  EXPECT_THROW(network->remove(), TunnelNetworkError);
  EXPECT_EQ(installed(), (std::set<std::string>{"route 0.0.0.0/1 dev 7"}));
  EXPECT_TRUE(journalExists());
  // A process that dies now leaves the rest to the next start-up.
  make()->restoreAtStartup();
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
  // What is done is done: a remove after it has nothing left to do.
  network->remove();
  EXPECT_TRUE(installed().empty());
}

TEST_F(LinuxTunnelNetworkTest, RefusesWithoutTouchingAnything) {
  auto network = make();
  auto refused = [&](TunnelNetworkSettings settings, TunnelDevice device, int error) {
    try {
      network->apply(settings, device);
      ADD_FAILURE() << "applied";
    } catch (const TunnelNetworkError& failure) {
      EXPECT_EQ(failure.step(), TunnelNetworkStep::settings);
      EXPECT_EQ(failure.errorNumber(), error);
    }
  };
  TunnelNetworkSettings bad = ipv4Plan();
  bad.serverAddress = "vpn.example";
  refused(bad, kDevice, EINVAL);
  bad = ipv4Plan();
  bad.addresses = {{"10.8.0.2", 33}};
  refused(bad, kDevice, EINVAL);
  bad = ipv4Plan();
  bad.resolvers = {"fd00::1"};  // no IPv6 tunnel address
  refused(bad, kDevice, EINVAL);
  bad = ipv4Plan();
  bad.excludedRoutes = {{"10.0.0.1%eth0", 8}};
  refused(bad, kDevice, EINVAL);
  EXPECT_TRUE(layers_.model->log.empty());

  network->apply(ipv4Plan(), kDevice);
  const std::size_t changes = layers_.model->log.size();
  refused(ipv4Plan(), kDevice, EBUSY);
  EXPECT_EQ(layers_.model->log.size(), changes);
}

TEST(TunnelNetworkSettings, PrefixLengthOfMask) {
  const std::vector<std::pair<const char*, int>> cases{
      {"255.255.255.0", 24}, {"0.0.0.0", 0},        {"255.255.255.255", 32}, {"255.255.128.0", 17},
      {"255.0.255.0", -1},   {"0.255.255.255", -1}, {"ffff::", -1},          {"255.255.255", -1}};
  for (const auto& [mask, length] : cases) {
    EXPECT_EQ(TunnelNetworkSettings::prefixLengthOfMask(mask), length) << mask;
  }
}

}  // namespace
}  // namespace tesk::platform
