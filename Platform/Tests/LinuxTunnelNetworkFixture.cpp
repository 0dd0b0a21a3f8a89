/*
 * Supplies the shared fixture: an IPv4 plan with one address, three included routes, one excluded
 * route and one resolver, and a fresh temporary folder for each test named by process id and test
 * name. The helpers build on it. leaveADeadRun applies the plan, drops the object without calling
 * remove, then clears the device address from the fake's installed set. editJournal rewrites that
 * journal. setAside counts the journals moved out as unreadable.
 */
#include "LinuxTunnelNetworkFixture.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>

namespace tesk::platform {

TunnelNetworkSettings ipv4Plan() {
  TunnelNetworkSettings settings;
  settings.serverAddress = "198.51.100.7";
  settings.serverPort = 443;
  settings.mtu = 1400;
  settings.addresses = {{"10.8.0.2", 24}};
  settings.includedRoutes = {{"0.0.0.0", 0}, {"10.9.1.1", 16}, {"10.9.0.0", 16}};
  settings.excludedRoutes = {{"192.168.50.1", 24}};
  settings.resolvers = {"10.8.0.1"};
  return settings;
}

void LinuxTunnelNetworkTest::SetUp() {
  // A parameterised case's name holds a '/' ("UndoesEverythingAndReportsTheStep/link"): kept,
  // it would make the folder a nested one, and TearDown would leave its parent behind.
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::replace(name.begin(), name.end(), '/', '-');
  folder_ = std::filesystem::temp_directory_path() /
            ("tesk-tunnel-network-" + std::to_string(::getpid()) + "-" + name);
  // Clearing first means a leftover folder with the same process id and test name still starts
  // empty.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
}

std::size_t LinuxTunnelNetworkTest::setAside() const {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
    // Each file whose name contains ".unreadable" adds one, since the bool converts to 0 or 1.
    count += entry.path().filename().string().find(".unreadable") != std::string::npos;
  }
  return count;
}

void LinuxTunnelNetworkTest::leaveADeadRun() {
  {
    auto dead = make();
    dead->apply(ipv4Plan(), kDevice);  // killed while connected
  }
  // The fake keeps the address after the object is gone, so it is erased here to match a device
  // that vanished with its process.
  layers_.model->installed.erase("address 7 10.8.0.2/24");
}

void LinuxTunnelNetworkTest::editJournal(const std::function<void(Json::Value&)>& edit) {
  TunnelStateJournal journal(folder_);
  auto state = journal.read();
  ASSERT_TRUE(state);
  edit(*state);
  journal.write(*state);
}

void LinuxTunnelNetworkTest::expectTheNextTryToUndoADnsPartThatFailed() {
  // Only changes logged under "dns sweep" fail, so the restore stops at the resolver part while
  // the rest is undone.
  layers_.model->failPrefix = "dns sweep";
  layers_.model->failErrno = EIO;
  try {
    make()->restoreAtStartup();
    ADD_FAILURE() << "restored";
  } catch (const TunnelNetworkError& error) {
    EXPECT_EQ(error.step(), TunnelNetworkStep::removal);
    EXPECT_EQ(error.part(), TunnelNetworkStep::resolvers);
  }
  EXPECT_EQ(installed(), std::set<std::string>{"dns 7 10.8.0.1"});
  ASSERT_TRUE(journalExists());
  // The journal that failed undo wrote is read back as it is, not set aside as unreadable.
  const std::size_t aside = setAside();
  auto next = make();
  next->apply(ipv4Plan(), kDevice);
  EXPECT_EQ(setAside(), aside) << "the journal a failed undo wrote was set aside";
  next->remove();
  EXPECT_TRUE(installed().empty());
  EXPECT_FALSE(journalExists());
}

}  // namespace tesk::platform
