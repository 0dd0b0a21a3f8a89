// What one peer or a flood of connections may cost the service: the bounds on requests,
// connections and configurations, the pause after a batch of refusals, and running out of
// descriptors.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeskSupport/Log.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "TunnelServiceServerFixture.hpp"

namespace tesk::testing {
namespace {

TEST_F(TunnelServiceServerTest, TheNinthUnansweredRequestAndTheSeventeenthConnectionAreRefused) {
  onService([this] { return gateMessages_ = true; });
  RawServiceClient owner(path());
  const std::string id = connectTunnel(owner);
  {
    RawServiceClient busy(path());
    busy.hello();
    ASSERT_TRUE(busy.read());
    for (int i = 1; i <= 8; ++i) {
      busy.sendBody(R"({"type":"providerMessage","id":)" + std::to_string(i) +
                    R"(,"configurationID":")" + id + R"(","data":"YQ=="})");
    }
    EXPECT_FALSE(busy.closedByPeer(300));
    busy.sendBody(R"({"type":"providerMessage","id":9,"configurationID":")" + id +
                  R"(","data":"YQ=="})");
    EXPECT_TRUE(busy.closedByPeer());
  }
  // Wait for the server to forget the closed connection.
  for (int i = 0; i < 100 && onService([this] { return server_->connectionCount(); }) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::unique_ptr<RawServiceClient>> others;
  for (int i = 0; i < 15; ++i) {
    others.push_back(std::make_unique<RawServiceClient>(path()));
    others.back()->hello();
    ASSERT_TRUE(others.back()->read()) << i;
  }
  RawServiceClient seventeenth(path());
  EXPECT_TRUE(seventeenth.closedByPeer());
  EXPECT_EQ(statusOf(owner, id), R"({"id":3,"status":3,"type":"status"})");
  EXPECT_EQ(statusOf(*others.back(), id), R"({"id":3,"status":3,"type":"status"})");
  // Let the held messages finish so nothing waits when the service goes away.
  onService([this] { return providers_.made.front()->messageGate->resume(true); });
}

// The pause after a batch of refusals: several times the batch's work, never under its floor
// and never over a few hundred milliseconds however slow the batch was (a member's connect that
// waits in the backlog waits that long at most for the next batch).
TEST(TunnelServiceServerLimits, TheChurnPauseIsCapped) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds spent;
    milliseconds pause;
  };
  const milliseconds floor = TunnelServiceServer::churnPause;
  const std::vector<Case> cases = {
      {milliseconds(0), floor},
      {milliseconds(10), milliseconds(10) * TunnelServiceServer::churnPauseRatio},
      {milliseconds(1000), TunnelServiceServer::churnPauseCap},
      {milliseconds(60000), TunnelServiceServer::churnPauseCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spent.count());
    EXPECT_EQ(TunnelServiceServer::churnPauseAfter(c.spent, floor), c.pause);
  }
  EXPECT_LE(TunnelServiceServer::churnPauseCap, milliseconds(500));
}

TEST_F(TunnelServiceServerTest, OneUserCannotCrowdOutAnotherInTheGroup) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  std::mutex linesLock;
  std::vector<std::string> refusals;
  LogCaptureSink capture([&](const LogLine& line) {
    std::lock_guard lock(linesLock);
    if (line.message.find("Refused a client (uid 65534)") != std::string::npos) {
      refusals.push_back(line.message);
    }
  });
  // The greedy user holds every greeted connection it is given and adds configurations until
  // refused; then it is refused again and again.
  std::vector<std::unique_ptr<RawServiceClient>> held;
  int saved = 0;
  ASSERT_TRUE(asMemberOfTheGroup(65534, [&] {
    for (int i = 0; i < 40; ++i) {
      auto client = std::make_unique<RawServiceClient>(path());
      client->hello();
      if (!client->read(500)) break;
      held.push_back(std::move(client));
    }
    for (int i = 0; i < 40 && !held.empty(); ++i) {
      const std::string reply =
          request(*held.front(),
                  R"({"type":"saveConfiguration","id":1,"configuration":)" + configuration + "}");
      if (reply.find("configurationSaved") == std::string::npos) break;
      ++saved;
    }
    for (int i = 0; i < 30; ++i) {
      RawServiceClient refused(path());
      refused.closedByPeer(500);
    }
  }));
  EXPECT_EQ(held.size(), TunnelServiceServer::maxConnectionsPerPeer);
  EXPECT_EQ(saved, static_cast<int>(TunnelServiceServer::maxConfigurationsPerPeer));
  {
    // 31 refusals within a few seconds: one line a second at most, the rest counted.
    std::lock_guard lock(linesLock);
    EXPECT_GE(refusals.size(), 1u);
    EXPECT_LE(refusals.size(), 6u);
  }

  // Another member: connects, lists, saves, starts, hears the status events and stops.
  std::string failure = "did not run";
  ASSERT_TRUE(asMemberOfTheGroup(65533, [&] {
    RawServiceClient client(path());
    client.hello();
    if (!client.read()) {
      failure = "no hello";
      return;
    }
    if (request(client, R"({"type":"listConfigurations","id":1})").find("configurations") ==
        std::string::npos) {
      failure = "no list";
      return;
    }
    const std::string reply = request(
        client, R"({"type":"saveConfiguration","id":2,"configuration":)" + configuration + "}");
    const auto at = reply.find(R"("id":")");
    if (at == std::string::npos) {
      failure = "not saved: " + reply;
      return;
    }
    const std::string id = reply.substr(at + 6, reply.find('"', at + 6) - at - 6);
    auto until = [&](const std::string& wanted) {
      for (int i = 0; i < 20; ++i) {
        auto message = client.read();
        if (!message) return false;
        if (message->find(wanted) != std::string::npos) return true;
      }
      return false;
    };
    client.sendBody(R"({"type":"start","id":3,"configurationID":")" + id +
                    R"(","options":{"attemptID":{"string":"A"}}})");
    if (!until(R"("status":3,"type":"statusChanged")")) {
      failure = "no connected event";
      return;
    }
    client.sendBody(R"({"type":"stop","id":4,"configurationID":")" + id + R"("})");
    if (!until(R"("status":1,"type":"statusChanged")")) {
      failure = "no disconnected event";
      return;
    }
    failure.clear();
  }));
  EXPECT_EQ(failure, "");
}

// One member that connects and closes in a loop must neither keep the backlog full nor hold the
// service: every fresh connection of another member, made as the application's link makes it (a
// blocking connect that waits for room in the backlog, within an allowance), is accepted and its
// hello answered. The churner's connections refused by the service
// while the probes run show the churn was live throughout; the churner first holds the connections
// it may, so every further one is refused at accept.
TEST_F(TunnelServiceServerTest, OneMembersChurnLeavesEveryFreshConnectOfAnotherAnswered) {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to connect as other users";
  std::atomic<bool> stop{false};
  std::atomic<long> churned{0};
  std::atomic<bool> churnerReady{false};
  std::atomic<bool> churnerDone{false};
  bool churnerRan = false;
  std::thread churner([&] {
    churnerRan = asMemberOfTheGroup(65534, [&] {
      std::vector<std::unique_ptr<RawServiceClient>> held;
      for (std::size_t i = 0; i < TunnelServiceServer::maxConnectionsPerPeer; ++i) {
        held.push_back(std::make_unique<RawServiceClient>(path()));
        held.back()->hello();
        if (!held.back()->read()) return;
      }
      churnerReady = true;
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
      while (!stop) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
        ++churned;
      }
    });
    churnerDone = true;
  });
  // Waits until the churner has made `n` more connections; false when it has ended.
  auto churnGoesOn = [&](long n) {
    const long from = churned.load();
    while (churned.load() < from + n) {
      if (churnerDone) return false;
      std::this_thread::yield();
    }
    return true;
  };
  while (!churnerReady && !churnerDone) std::this_thread::yield();
  if (!churnerReady) {
    churner.join();
    FAIL() << "the churner could not hold its connections";
  }
  const std::size_t refusedBefore = onService([this] { return server_->refusedConnections(); });
  std::vector<std::string> failures;
  ASSERT_TRUE(asMemberOfTheGroup(65533, [&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    for (int probe = 0; probe < 16; ++probe) {
      if (!churnGoesOn(2000)) {
        failures.push_back("the churn stopped");
        return;
      }
      // Waits for room in the backlog, as the application's link does, within its allowance.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const timeval allowance{5, 0};
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &allowance, sizeof allowance);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        failures.push_back("probe " + std::to_string(probe) + ": " + std::strerror(errno));
        ::close(fd);
        continue;
      }
      const std::string hello =
          tunnelservice::frame(R"({"type":"hello","version":1,"capabilities":[]})");
      (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
      pollfd ready{fd, POLLIN, 0};
      char header[4];
      if (::poll(&ready, 1, 5000) != 1 || ::recv(fd, header, sizeof header, 0) != 4) {
        failures.push_back("probe " + std::to_string(probe) + ": no hello");
      }
      ::close(fd);
    }
  }));
  const std::size_t refusedDuring =
      onService([this] { return server_->refusedConnections(); }) - refusedBefore;
  stop = true;
  churner.join();
  ASSERT_TRUE(churnerRan);
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_GE(refusedDuring, 16u * 1000) << "the churn did not reach the service";
}

// What a churning peer can cost the service: after a batch with many refusals, not one more
// connection is taken until the pause ends, however many wait in the backlog.
TEST_F(TunnelServiceServerTest, ABatchOfRefusalsHoldsTheNextBatchUntilThePauseEnds) {
  // Held connections until the next is refused (the per-uid or the overall bound); from then on
  // every new connection of this uid is refused.
  std::vector<std::unique_ptr<RawServiceClient>> held;
  for (;;) {
    held.push_back(std::make_unique<RawServiceClient>(path()));
    held.back()->hello();
    if (!held.back()->read()) break;
    ASSERT_LE(held.size(), tunnelservice::maxConnections);
  }
  held.pop_back();
  ASSERT_FALSE(held.empty());
  onService([this] {
    server_->setChurnPause(std::chrono::hours(1));
    return 0;
  });
  const std::size_t refusedBefore = onService([this] { return server_->refusedConnections(); });
  // The service's thread waits while the backlog fills, so its first batch finds it full.
  const std::size_t waiting = TunnelServiceServer::acceptBatch + 44;
  std::promise<void> filled;
  asio::post(io_, [&filled] { filled.get_future().wait(); });
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
  for (std::size_t i = 0; i < waiting; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  filled.set_value();
  auto refusedReaches = [&](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (onService([this] { return server_->refusedConnections(); }) - refusedBefore < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  ASSERT_TRUE(refusedReaches(TunnelServiceServer::acceptBatch));
  // Served requests take the service through its reactor again, where a ready backlog would be
  // taken on; the held connections are still answered.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_NE(
        request(*held.front(), R"({"type":"listConfigurations","id":)" + std::to_string(i) + "}")
            .find("configurations"),
        std::string::npos);
  }
  EXPECT_EQ(onService([this] { return server_->refusedConnections(); }) - refusedBefore,
            TunnelServiceServer::acceptBatch);
  // The pause ends: the rest is taken.
  onService([this] {
    server_->setChurnPause(std::chrono::milliseconds(0));
    return 0;
  });
  EXPECT_TRUE(refusedReaches(waiting));
}

// The body of the test below, run in a child process of its own (disabled otherwise). The pause
// after a failed accept is an hour: a second failed accept before the test ends the pause would
// be the loop spinning; ending it brings the next (the positive control), and once descriptors
// are back, the waiting client is served.
TEST_F(TunnelServiceServerTest, DISABLED_OutOfDescriptorsChild) {
  if (!std::getenv("TESK_OUT_OF_DESCRIPTORS_CHILD")) GTEST_SKIP() << "runs as a child only";
  std::mutex lock;
  std::condition_variable changed;
  int acceptFailures = 0;
  LogCaptureSink capture([&](const LogLine& line) {
    if (line.message.find("Accept failed") == std::string::npos) return;
    std::lock_guard hold(lock);
    ++acceptFailures;
    changed.notify_all();
  });
  auto failuresReach = [&](int n) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, std::chrono::seconds(30), [&] { return acceptFailures >= n; });
  };
  auto failures = [&] {
    std::lock_guard hold(lock);
    return acceptFailures;
  };
  const auto anHour = std::chrono::milliseconds(3'600'000);
  // The sanitizers check a virtual call they have not seen before by probing memory through a
  // pipe of their own, which cannot open while the process is out of descriptors: a server on a
  // socket that does not listen goes through the failure path once first, with descriptors.
  {
    TunnelServiceServer::Acceptor deaf(io_);
    deaf.open();
    deaf.bind(asio::local::stream_protocol::endpoint((folder_ / "deaf.sock").string()));
    auto warmUp = TunnelServiceServer::make(io_.get_executor(), std::move(deaf), host_, 0);
    onService([&] {
      warmUp->setAcceptRetryPause(anHour);
      warmUp->start();
      return 0;
    });
    ASSERT_TRUE(failuresReach(1));
    onService([&] {
      warmUp->close();
      return 0;
    });
  }
  const int warmUpFailures = failures();
  // Calls made out of descriptors, made once before for the same reason.
  const auto nothing = [] { return 0; };
  const auto endPause = [this, anHour] {
    server_->setAcceptRetryPause(anHour);
    return 0;
  };
  onService(nothing);
  onService(endPause);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // A low limit, then every descriptor under it taken but one, which the client gets.
  rlimit low = original;
  low.rlim_cur = std::min<rlim_t>(original.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  RawServiceClient client(path());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(failuresReach(warmUpFailures + 1));
  // Handlers queued behind a spinning accept loop would run after its next attempts.
  for (int i = 0; i < 3; ++i) onService(nothing);
  EXPECT_EQ(failures(), warmUpFailures + 1) << "the accept loop did not pause";
  onService(endPause);
  EXPECT_TRUE(failuresReach(warmUpFailures + 2)) << "no second attempt after the pause";
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  onService(endPause);
  client.hello();
  EXPECT_TRUE(client.read());
  client.sendBody(R"({"type":"listConfigurations","id":1})");
  EXPECT_TRUE(client.read());
  EXPECT_EQ(onService([this] { return server_->acceptFailures(); }), 2u);
}

TEST(TunnelServiceServerLimits, OutOfDescriptorsTheAcceptPausesAndServesOnceTheyAreBack) {
  // Out of descriptors in a process of its own, so nothing else of the tests runs short.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("TESK_OUT_OF_DESCRIPTORS_CHILD", "1", 1);
    ::execl("/proc/self/exe", "TeskPacketTunnelTests", "--gtest_also_run_disabled_tests",
            "--gtest_filter=TunnelServiceServerTest.DISABLED_OutOfDescriptorsChild",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace tesk::testing
