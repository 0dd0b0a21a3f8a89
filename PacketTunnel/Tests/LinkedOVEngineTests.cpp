// The engine driver over the native bridge, against loopback peers (no server needed).
#include <gtest/gtest.h>

#include <pthread.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskPacketTunnel/LinkedOVEngine.hpp"
#include "TeskPacketTunnel/native/TeskOVEventMapping.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/LoopbackPeer.hpp"
#include "Testing/NativeTestMaterial.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using ovpn::testing::LoopbackPeer;

// Records what the driver reports, with the name of the reporting thread.
class RecordingHost final : public OVEngineHost {
 public:
  OVTunnelEndpoint establish(std::string_view plan) override {
    std::lock_guard lock(mutex_);
    plans_.emplace_back(plan);
    return {};
  }
  // The hook is taken out under the lock but run after it is released, because it calls back into
  // the driver and `establishEntry` can reach `establish`, which takes the same non-recursive
  // mutex. Clearing `onFirstEvent` makes the hook run for the first event only.
  void event(OVEngineEvent event) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      // Linux thread names are at most 15 characters plus the terminator, so 16 bytes is the
      // smallest buffer `pthread_getname_np` accepts; the name checked later fits it exactly.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      threads_.emplace_back(name);
      hook = std::move(onFirstEvent);
      onFirstEvent = nullptr;
    }
    if (hook) hook();
  }
  // Each accessor returns a copy taken under the lock, since the engine thread may still be
  // appending while the test reads.
  std::vector<OVEngineEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> plans() const {
    std::lock_guard lock(mutex_);
    return plans_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // Runs once, on the engine's thread, inside the first event.
  std::function<void()> onFirstEvent;

 private:
  mutable std::mutex mutex_;
  std::vector<OVEngineEvent> events_;
  std::vector<std::string> plans_;
  std::vector<std::string> threads_;
};

// The expiry is `lifetime` seconds after now on the monotonic clock, so a `lifetime` of -1 gives
// material that is already stale when the run begins.
OVMaterial material(const std::string& remote, double lifetime = 60) {
  return OVMaterial{"kr-01", testing::nativeProfile(remote), testing::nativeSessionName,
                    testing::nativeTicket, OVMonotonicClock::now() + lifetime};
}

std::string loopback(int port) {
  return "127.0.0.1 " + std::to_string(port);
}

// The peer is destroyed when the function returns, so nothing listens on the port it reports; the
// refused-connection test relies on that.
int closedPort() {
  LoopbackPeer peer(LoopbackPeer::Mode::Silent);
  return peer.port();
}

// One driver per fixture: the tests show that a second run on the same driver ends with
// `unavailable`.
struct DriverFixture {
  asio::io_context io;
  std::shared_ptr<LinkedOVEngine> driver = std::make_shared<LinkedOVEngine>();
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();

  // The coroutine captures its own `shared_ptr` copies, so the driver and host stay alive for the
  // whole run.
  TaskHandle<void> run(OVMaterial m) {
    return spawn(io.get_executor(),
                 [driver = driver, host = host, m = std::move(m)]() -> Async<void> {
                   co_await driver->run(m, host);
                 });
  }
  // Drives the context one handler at a time, in 5 ms slices, and checks `done` between them; it
  // returns false once `limit` (10 s by default) has passed.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // `run_one_for` also returns 0 on a plain time-out. The context is restarted only when it
      // stopped for lack of work, because the engine thread may post more work later.
      if (io.run_one_for(5ms) == 0 && io.stopped()) io.restart();
    }
    return true;
  }
  // Returns the run's exception, or null if it ended without one.
  std::exception_ptr runToEnd(OVMaterial m) {
    auto task = run(std::move(m));
    EXPECT_TRUE(runUntil([&] { return task.done(); }));
    return task.error();
  }
};

// Rethrows only to match the type: null, or any exception other than `OVFailure`, gives `nullopt`.
std::optional<OVFailure> ovFailure(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    return failure;
  } catch (...) {
  }
  return std::nullopt;
}

// A cancellation counts only when it is not also an `OVFailure`.
bool cancelled(std::exception_ptr error) {
  return error && isCancellation(error) && !ovFailure(error);
}

TEST(LinkedOVEngine, StopBeforeTheRunEndsItWithoutASessionAndTheDriverRunsOnce) {
  DriverFixture f;
  f.driver->stop();
  // The early stop leaves no events and no progress flags; the driver is then used up, as the
  // second run shows.
  EXPECT_TRUE(cancelled(f.runToEnd(material(loopback(closedPort())))));
  EXPECT_TRUE(f.host->events().empty());
  EXPECT_EQ(f.driver->progressFlags(), 0u);
  EXPECT_EQ(ovFailure(f.runToEnd(material(loopback(closedPort())))),
            OVFailure(OVFailure::Kind::unavailable));
}

TEST(LinkedOVEngine, StaleMaterialOrOneTheNativeLayerRefusesNeverConnects) {
  DriverFixture stale;
  // A lifetime of -1 makes the ticket expired before any native call.
  EXPECT_EQ(ovFailure(stale.runToEnd(material(loopback(closedPort()), -1))),
            OVFailure(OVFailure::Kind::expiredTicket));

  DriverFixture refused;
  auto m = material(loopback(closedPort()));
  m.ticket.pop_back();  // 42 bytes
  EXPECT_EQ(ovFailure(refused.runToEnd(m)), OVFailure::nativeEngine(1));
  EXPECT_TRUE(refused.host->events().empty());
  EXPECT_EQ(ovFailure(refused.runToEnd(material(loopback(closedPort())))),
            OVFailure(OVFailure::Kind::unavailable));
}

TEST(LinkedOVEngine, RefusedConnectionEndsInNativeCodeFiveOnTheNamedThread) {
  DriverFixture f;
  // Inside the session, on the engine's thread: the entries' own refusals.
  std::vector<std::int32_t> establishAnswers;
  // The hook calls the entry points from the engine thread. It passes a 65537-byte plan, a
  // 65536-byte plan, null data and a null driver, and every answer is expected to be -1.
  f.host->onFirstEvent = [&, driver = f.driver.get()] {
    const std::string oversized(65537, 'x');
    establishAnswers.push_back(
        LinkedOVEngine::establishEntry(driver, oversized.data(), oversized.size(), nullptr));
    const std::string largest(65536, 'x');
    establishAnswers.push_back(
        LinkedOVEngine::establishEntry(driver, largest.data(), largest.size(), nullptr));
    establishAnswers.push_back(LinkedOVEngine::establishEntry(driver, nullptr, 0, nullptr));
    establishAnswers.push_back(LinkedOVEngine::establishEntry(nullptr, largest.data(), 1, nullptr));
    LinkedOVEngine::eventEntry(driver, 0);
    LinkedOVEngine::eventEntry(driver, 6);
    LinkedOVEngine::eventEntry(nullptr, 2);
  };
  EXPECT_EQ(ovFailure(f.runToEnd(material(loopback(closedPort())))), OVFailure::nativeEngine(5));
  EXPECT_EQ(establishAnswers, (std::vector<std::int32_t>{-1, -1, -1, -1}));
  // Only the 65536-byte plan reached the host (which refused it).
  ASSERT_EQ(f.host->plans().size(), 1u);
  EXPECT_EQ(f.host->plans()[0].size(), 65536u);
  const auto events = f.host->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), OVEngineEvent::connecting);
  EXPECT_EQ(events.back(), OVEngineEvent::error);
  for (const auto& name : f.host->threads()) EXPECT_EQ(name, "brenn.teskvpn.o");
  EXPECT_EQ(f.driver->errorFlags(), 1u << 3);  // TCP_CONNECT_ERROR
  EXPECT_NE(f.driver->progressFlags() & TeskOVEventMapping::progressWait, 0u);
}

TEST(LinkedOVEngine, StopOrCancellationDuringTheRunEndsItWithCancellation) {
  for (bool byCancellation : {false, true}) {
    LoopbackPeer silent(LoopbackPeer::Mode::Silent);
    DriverFixture f;
    // A silent peer keeps the start in its connecting phase, so the stop or cancel arrives
    // mid-connect.
    auto task = f.run(material(loopback(silent.port())));
    // Waiting for the first client packet makes sure the session is really under way before it is
    // interrupted.
    ASSERT_TRUE(f.runUntil([&] { return silent.clientPackets() >= 1; }));
    const auto stopAt = std::chrono::steady_clock::now();
    if (byCancellation) {
      task.cancel();
    } else {
      f.driver->stop();
    }
    ASSERT_TRUE(f.runUntil([&] { return task.done(); }));
    const auto took = std::chrono::steady_clock::now() - stopAt;
    EXPECT_TRUE(cancelled(task.error())) << byCancellation;
    EXPECT_NE(f.driver->progressFlags() & TeskOVEventMapping::progressConnecting, 0u);
    EXPECT_EQ(f.host->events().back(), OVEngineEvent::connecting);  // no error after a stop
    // Prints how long it took from the stop or cancel to the end of the run, as information only;
    // nothing asserts on it.
    std::cout << (byCancellation ? "cancel" : "stop") << " to end of run: "
              << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";
  }
}

}  // namespace
}  // namespace tesk
