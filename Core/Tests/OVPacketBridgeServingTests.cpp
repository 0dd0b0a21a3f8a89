// The bridge served on the engine's loop: the threads its packets cross, a full engine socket
// holding the system back, and the descriptors it owns.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "OVPacketBridgeFixture.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"

namespace tesk::testing {
namespace {

// The threads of this process, as /proc/self/task lists them.
std::size_t processThreads() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

TEST(OVPacketBridge, RelaysOnTheServingLoopsThreadAndStartsNoThreadOfItsOwn) {
  auto flow = std::make_shared<SocketPairOVPacketFlow>();
  PollLoop loop;
  const std::size_t before = processThreads();
  {
    // The count sees a thread come: another loop's.
    PollLoop other;
    EXPECT_EQ(processThreads(), before + 1);
  }
  ASSERT_TRUE(waitFor([&] { return processThreads() == before; }));

  OVPacketBridge bridge(flow, [] {});
  bridge.start();
  bool served = false;
  loop.run([&] { served = bridge.serveOn(loop); });
  ASSERT_TRUE(served);
  const int engine = bridge.engineDescriptor();
  flow->inject(packet(0x45, 20));
  EXPECT_TRUE(receiveDatagram(engine).has_value());
  const Bytes down = OVPacketCodec::encode(packet(0x45, 40), 2);
  ASSERT_EQ(::send(engine, down.data(), down.size(), MSG_DONTWAIT), ssize_t(down.size()));
  EXPECT_EQ(flow->receive(), packet(0x45, 40));
  EXPECT_EQ(flow->readingThread(), loop.id());
  EXPECT_EQ(flow->writingThread(), loop.id());
  EXPECT_EQ(processThreads(), before);
  bridge.closeAfterEngineStopped();
  loop.settle();
}

// The lines of /proc's status file of one of this process's threads.
std::vector<std::string> threadStatus(pid_t task) {
  std::vector<std::string> lines;
  std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
  for (std::string line; std::getline(status, line);) lines.push_back(line);
  return lines;
}

// How often the thread has been switched to or from so far; -1 when it cannot be read.
long threadSwitches(pid_t task) {
  const auto lines = threadStatus(task);
  if (lines.empty()) return -1;
  long switches = 0;
  for (const auto& line : lines) {
    if (line.find("ctxt_switches:") == std::string::npos) continue;
    switches += std::stol(line.substr(line.find(':') + 1));
  }
  return switches;
}

// Whether the thread is blocked (the loop's in its poll, once it has nothing left to do).
bool threadAsleep(pid_t task) {
  for (const auto& line : threadStatus(task)) {
    if (line.rfind("State:", 0) == 0) return line.find("S (sleeping)") != std::string::npos;
  }
  return false;
}

TEST(OVPacketBridge, ServedOnALoopIdlePacketsCrossNoOtherThread) {
  BridgeFixture f;
  f.serve();
  EXPECT_FALSE(f.flow->armed());  // the flow's own reader is never used
  bool again = true;
  f.loop.run([&] { again = f.bridge->serveOn(f.loop); });
  EXPECT_FALSE(again);

  // Packets one by one, each after the last arrived, as on an idle tunnel: each is read, relayed
  // and written by the loop's thread, which each one wakes, and which blocks in its poll again
  // once the packet is through (no watch is left that keeps it turning).
  const pid_t task = f.loop.taskID();
  ASSERT_TRUE(waitFor([&] { return threadAsleep(task); }));
  std::uint64_t uploaded = 0;
  std::uint64_t downloaded = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const long before = threadSwitches(task);
    ASSERT_GE(before, 0);
    const auto [up, upFamily] = numbered(i);
    f.flow->inject(up);
    EXPECT_EQ(receiveDatagram(f.engine), OVPacketCodec::encode(up, upFamily));
    uploaded += up.size();
    const auto [down, downFamily] = numbered(100 + i);
    f.sendFromEngine(OVPacketCodec::encode(down, downFamily));
    EXPECT_EQ(f.flow->receive(), down);
    downloaded += down.size();
    EXPECT_GT(threadSwitches(task), before);
    EXPECT_TRUE(waitFor([&] { return threadAsleep(task); }));
  }
  EXPECT_EQ(f.flow->readingThread(), f.loop.id());
  EXPECT_EQ(f.flow->writingThread(), f.loop.id());
  EXPECT_EQ(f.bridge->traffic(attempt), OVTrafficSnapshot(attempt, uploaded, downloaded));
  EXPECT_EQ(f.failures.load(), 0);

  // A bridge that is not armed yet is not served, nor one closed.
  BridgeFixture idle;
  bool served = true;
  idle.loop.run([&] { served = idle.bridge->serveOn(idle.loop); });
  EXPECT_FALSE(served);
  idle.bridge->start();
  idle.bridge->closeAfterEngineStopped();
  served = true;
  idle.loop.run([&] { served = idle.bridge->serveOn(idle.loop); });
  EXPECT_FALSE(served);
}

TEST(OVPacketBridge, ServedOnALoopAFullEngineSocketHoldsTheSystemBackAndLosesNothing) {
  BridgeFixture f;
  f.serve();
  // More than the engine's socket holds, while the engine reads nothing.
  constexpr std::size_t count = 600;
  constexpr std::size_t size = 1000;
  std::thread system([&] {
    for (std::size_t i = 0; i < count; ++i) {
      f.flow->inject(counted(i, size));  // blocks while the flow's end is full: the device's queue
    }
  });
  // The engine's socket filled up: the bridge holds the rest until it has room again.
  ASSERT_TRUE(f.loop.waitWritableAsked());
  const auto held = f.bridge->traffic(attempt)->uploadedBytes;
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, count * size);
  // The other direction keeps moving meanwhile.
  f.sendFromEngine(OVPacketCodec::encode(packet(0x45, 40), 2));
  EXPECT_EQ(f.flow->receive(), packet(0x45, 40));
  expectAllInOrder(f.engine, count, size);
  system.join();
  EXPECT_EQ(f.bridge->traffic(attempt)->uploadedBytes, count * size);
  EXPECT_EQ(f.failures.load(), 0);
}

TEST(OVPacketBridge, OwnsAndClosesBothDescriptorsAndStartsOnce) {
  BridgeFixture f;
  f.bridge->start();
  EXPECT_THROW(f.bridge->start(), OVFailure);
  const int engine = f.engine;
  f.bridge->closeAfterEngineStopped();
  // The engine end is closed by the bridge: the engine only borrowed it.
  EXPECT_EQ(::fcntl(engine, F_GETFD), -1);
  EXPECT_EQ(f.bridge->engineDescriptor(), -1);
  EXPECT_FALSE(f.bridge->traffic(attempt).has_value());
  f.bridge->closeAfterEngineStopped();
  try {
    f.bridge->start();
    ADD_FAILURE() << "started after close";
  } catch (const OVFailure& failure) {
    EXPECT_EQ(failure.kind(), OVFailure::Kind::unavailable);
  }
  EXPECT_EQ(f.failures.load(), 0);

  // A bridge released without a close still closes its descriptors.
  int leftOpen = -1;
  {
    BridgeFixture g;
    leftOpen = g.engine;
    EXPECT_NE(::fcntl(leftOpen, F_GETFD), -1);
    EXPECT_TRUE((::fcntl(leftOpen, F_GETFD) & FD_CLOEXEC) != 0);
    EXPECT_TRUE((::fcntl(leftOpen, F_GETFL) & O_NONBLOCK) != 0);
  }
  EXPECT_EQ(::fcntl(leftOpen, F_GETFD), -1);
}

}  // namespace
}  // namespace tesk::testing
