// The tunnel runtime driven by the scripted engine over a fake tunnel system with a real bridge.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVPacketCodec.hpp"
#include "TeskCore/openvpn/OVTunnelRuntime.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/FakeOVTunnelSystem.hpp"
#include "Testing/ScriptedOVEngine.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using State = OVTunnelRuntime::State;
using Stage = OVTunnelRuntime::FailureStage;
using Session = testing::ScriptedOVEngine::Session;

// Within every limit AppleTunnelSettings checks, so the platform installs it unless a case injects
// an error.
const std::string validPlan =
    R"({"addresses":[{"address":"10.8.0.6","prefix":24}],"dnsServers":["10.8.0.1"],)"
    R"("excludedRoutes":[],"includedRoutes":[{"address":"0.0.0.0","prefix":0}],)"
    R"("mtu":1500,"remoteAddress":"203.0.113.7"})";

const std::string ticket = "Tk3_aB9-xYz0123456789abcdefghijklmnopqrstuv";  // 43 characters
// Looked for in every log line, along with its prefix.
const std::string sessionName = "tesktcp-0123456789abcdef0123456789abcdef";

// Rethrows to read the kind. Gives nullopt for no error and for anything that is not an OVFailure,
// including cancellation.
std::optional<OVFailure::Kind> failureKind(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    return failure.kind();
  } catch (...) {
  }
  return std::nullopt;
}

struct RuntimeFixture {
  asio::io_context io;
  // Virtual time starts at 1000, so material() carries a deadline of 1060.
  VirtualClock clock{1000};
  std::shared_ptr<testing::FakeOVTunnelSystem> system =
      std::make_shared<testing::FakeOVTunnelSystem>();
  std::shared_ptr<testing::ScriptedOVEngine> engine;
  std::shared_ptr<OVTunnelRuntime> runtime;
  // Every state the runtime reports. The first entry is idle, so subscribing delivers the current
  // state.
  std::vector<State> states;
  // Holding the subscription keeps the observer attached; the release test resets it on purpose.
  Subscription subscription;

  explicit RuntimeFixture(testing::ScriptedOVEngine::Script script,
                          std::chrono::steady_clock::duration wait = 10s) {
    engine = std::make_shared<testing::ScriptedOVEngine>(std::move(script));
    runtime = OVTunnelRuntime::make(io.get_executor(), engine, system, clock, wait);
    subscription = runtime->observeState([this](State s) { states.push_back(s); });
  }

  OVMaterial material() const {
    return OVMaterial{"kr-01", "client\n", sessionName, ticket, clock.now() + 60};
  }

  TaskHandle<void> start() {
    // The task holds the runtime by shared_ptr, so the runtime outlives the start's wait.
    return spawn(io.get_executor(), [runtime = runtime, m = material()]() -> Async<void> {
      co_await runtime->start(m);
    });
  }

  // Runs the executor (the engine posts to it from its thread) until `done` holds.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    // A real-time limit, not the virtual clock, because the engine runs on its own thread and its
    // posts arrive in real time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // run_one_for returns 0 both on timeout and once the context runs out of work. After the
      // latter the context counts as stopped, and restart lets later posts from the engine thread
      // run.
      if (io.run_one_for(5ms) == 0 && io.stopped()) io.restart();
    }
    return true;
  }

  std::exception_ptr finishSystemStop() {
    auto task = spawn(io.get_executor(), [runtime = runtime]() -> Async<void> {
      co_await runtime->finishSystemStop();
    });
    // Runs only until this task is done; the error is returned so callers can test its kind.
    EXPECT_TRUE(runUntil([&] { return task.done(); }));
    return task.error();
  }
};

// Establishes the valid plan, reports connected and waits for the stop.
void connectAndWait(Session& s) {
  s.event(OVEngineEvent::connecting);
  // If the establish is refused, no events follow and the script returns at once.
  if (s.establish(validPlan) < 0) return;
  s.event(OVEngineEvent::connected);
  s.waitForStop();
}

// A whole IPv4 packet as short as one can be: its 20-byte header.
std::vector<std::uint8_t> smallestIPv4Packet() {
  std::vector<std::uint8_t> packet(20, 0);
  // Version 4 with a 5-word header, which is 20 bytes.
  packet[0] = 0x45;
  // The low byte of the total length field, 20, matches the whole packet being the header.
  packet[3] = 20;
  return packet;
}

TEST(OVTunnelRuntime, EstablishThenConnectedThenSystemStop) {
  std::vector<LogLine> lines;
  std::mutex linesMutex;
  // The sink can be called from the engine's thread, so every access to lines takes the mutex.
  LogCaptureSink sink([&](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  std::optional<std::vector<std::uint8_t>> echoed;
  RuntimeFixture f([&](Session& s) {
    const auto fd = s.establish(validPlan);
    ASSERT_GE(fd, 0);
    // The descriptor is the bridge's engine end: a framed packet reaches the system's flow.
    const auto datagram = OVPacketCodec::encode(smallestIPv4Packet(), 2);
    // 24 bytes: the 20-byte packet plus the 4 bytes of framing encode adds.
    ASSERT_EQ(::send(fd, datagram.data(), datagram.size(), 0), 24);
    s.event(OVEngineEvent::connected);
    s.waitForStop();
  });
  auto start = f.start();
  ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
  EXPECT_EQ(start.error(), nullptr);
  EXPECT_EQ(f.runtime->state(), State::connected);
  EXPECT_EQ(f.states, (std::vector<State>{State::idle, State::connecting, State::connected}));
  ASSERT_EQ(f.system->plans.size(), 1u);
  EXPECT_EQ(f.system->plans[0].remoteAddress, "203.0.113.7");
  // The framing is removed on the way through the bridge; the flow gets the bare packet.
  EXPECT_EQ(f.system->flow->receive(), smallestIPv4Packet());
  EXPECT_EQ(f.engine->threadName(), "brenn.teskvpn.n");

  // The engine only borrowed the descriptor: it is still open until the system closes it.
  const auto borrowed = f.engine->descriptors().at(0);
  // fcntl with F_GETFD fails with -1 only on a closed descriptor, so the descriptor is still open
  // here.
  EXPECT_NE(::fcntl(borrowed, F_GETFD), -1);
  EXPECT_EQ(f.finishSystemStop(), nullptr);
  EXPECT_EQ(::fcntl(borrowed, F_GETFD), -1);
  EXPECT_EQ(f.runtime->state(), State::idle);
  // A normal system stop is recorded as the engine being cancelled, although the state returns to
  // idle.
  EXPECT_EQ(f.runtime->failureStage(), Stage::engineCancelled);
  EXPECT_EQ(f.system->closeCalls, 1);
  EXPECT_EQ(f.system->bridge, nullptr);
  EXPECT_EQ(f.states.back(), State::idle);

  // A runtime serves one start only.
  auto again = f.start();
  // The second start fails with unavailable, and the engine has still run only once.
  ASSERT_TRUE(f.runUntil([&] { return again.done(); }));
  EXPECT_EQ(failureKind(again.error()), OVFailure::Kind::unavailable);
  EXPECT_EQ(f.engine->runs(), 1);

  // No log line carries the ticket or the session name.
  std::lock_guard lock(linesMutex);
  // Without any lines the leak checks below would pass trivially.
  EXPECT_FALSE(lines.empty());
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(ticket), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(sessionName), std::string::npos) << line.message;
    // The prefix check also catches part of the session name leaking.
    EXPECT_EQ(line.message.find("tesktcp-"), std::string::npos) << line.message;
  }
}

TEST(OVTunnelRuntime, RefusesStaleMaterialOrACancelledCallerBeforeUsingItself) {
  RuntimeFixture f(connectAndWait);
  auto material = f.material();
  // A deadline equal to now already counts as expired.
  material.deadline = f.clock.now();
  auto stale = spawn(f.io.get_executor(), [runtime = f.runtime, material]() -> Async<void> {
    co_await runtime->start(material);
  });
  ASSERT_TRUE(f.runUntil([&] { return stale.done(); }));
  EXPECT_EQ(failureKind(stale.error()), OVFailure::Kind::expiredTicket);

  // Cancelled before it runs: it ends with a cancellation, and the engine is never started by
  // either refusal.
  auto cancelled = f.start();
  cancelled.cancel();
  ASSERT_TRUE(f.runUntil([&] { return cancelled.done(); }));
  EXPECT_TRUE(isCancellation(cancelled.error()));
  EXPECT_EQ(f.engine->runs(), 0);

  // Neither refusal used the runtime up.
  auto start = f.start();
  // A fresh start on the same runtime still succeeds.
  ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
  EXPECT_EQ(start.error(), nullptr);
  EXPECT_EQ(f.finishSystemStop(), nullptr);
}

TEST(OVTunnelRuntime, EstablishWaitTimesOutIntoAFailedRun) {
  // The system's installation hangs past the gate's wait (shortened here from 10 s), then
  // succeeds late, or fails: a failure is the run's cause, whether the engine waited for it or
  // not, so the same slow set-up gives the same code either way.
  struct Case {
    const char* name;
    std::exception_ptr applyError;
    Stage stage;
  };
  const auto refused = std::make_exception_ptr(std::runtime_error("refused"));
  const Case cases[] = {
      {"installed late", nullptr, Stage::engineSession},
      {"refused late", refused, Stage::platformInstallation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written on the engine thread and read on the test thread, hence atomic.
    std::atomic<int> descriptor{0};
    RuntimeFixture f(
        [&](Session& s) {
          descriptor = s.establish(validPlan);
          if (descriptor < 0) throw OVFailure::nativeEngine(7);
        },
        200ms);
    // Holds the platform installation until resume, longer than the 200 ms gate.
    f.system->holdApply = OneShot<bool>();
    f.system->applyError = c.applyError;
    auto start = f.start();
    ASSERT_TRUE(f.runUntil([&] { return f.engine->finished(); }));
    // The gate timed out, so establish handed the engine -1, and the script then threw native code
    // 7.
    EXPECT_EQ(descriptor.load(), -1);
    // The run has ended but the end waits for the hanging installation before closing.
    ASSERT_TRUE(f.runUntil([&] { return f.runtime->state() == State::stopping; }));
    EXPECT_FALSE(start.done());
    f.system->holdApply->resume(true);
    ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
    // Either way the start reports unavailable. Only the stage and installationError tell the two
    // cases apart.
    EXPECT_EQ(failureKind(start.error()), OVFailure::Kind::unavailable);
    EXPECT_EQ(f.runtime->failureStage(), c.stage);
    EXPECT_EQ(f.runtime->installationError(), c.applyError);
    EXPECT_EQ(f.runtime->nativeFailureCode(), 7);
    EXPECT_EQ(f.runtime->state(), State::failed);
    // The late installation was removed again.
    EXPECT_EQ(f.system->closeCalls, 1);
    EXPECT_EQ(f.system->bridge, nullptr);
  }
}

// With the default 10 s gate, only the stop's cancelling of the gate can explain the engine
// finishing within the real-time limit.
TEST(OVTunnelRuntime, StopWhileTheEngineWaitsReleasesItAtOnce) {
  RuntimeFixture f([&](Session& s) { (void)s.establish(validPlan); });
  f.system->holdApply = OneShot<bool>();
  auto start = f.start();
  ASSERT_TRUE(f.runUntil([&] { return f.system->plans.size() == 1; }));
  auto stop = spawn(f.io.get_executor(),
                    [runtime = f.runtime]() -> Async<void> { co_await runtime->stop(); });
  // The gate is cancelled: the engine gets -1 without waiting out the 10 s.
  ASSERT_TRUE(f.runUntil([&] { return f.engine->finished(); }));
  // One establish call, and it got -1.
  EXPECT_EQ(f.engine->descriptors(), std::vector<std::int32_t>{-1});
  f.system->holdApply->resume(true);
  ASSERT_TRUE(f.runUntil([&] { return stop.done() && start.done(); }));
  EXPECT_TRUE(isCancellation(start.error()));
  EXPECT_EQ(f.runtime->state(), State::idle);
  EXPECT_EQ(f.runtime->failureStage(), Stage::engineCancelled);
  // The installation released afterwards is still closed once, and the state ends at idle.
  EXPECT_EQ(f.system->closeCalls, 1);
}

TEST(OVTunnelRuntime, CancellingTheStartingTaskStopsTheRun) {
  RuntimeFixture f([&](Session& s) {
    s.event(OVEngineEvent::connecting);
    s.waitForStop();
  });
  auto start = f.start();
  // Cancels only after the engine has begun, so the runtime must stop the engine itself.
  ASSERT_TRUE(f.runUntil([&] { return f.engine->runs() == 1; }));
  start.cancel();
  ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
  EXPECT_TRUE(isCancellation(start.error()));
  EXPECT_EQ(f.engine->stopCalls(), 1);
  EXPECT_EQ(f.runtime->state(), State::idle);
}

// Both callers of finishSystemStop share a single engine stop and a single close sequence. The
// close after the run and its one retry both fail, giving two close calls, and both callers
// receive the error.
TEST(OVTunnelRuntime, ConcurrentSystemStopsRunOneStopAndShareItsOutcome) {
  RuntimeFixture f(connectAndWait);
  auto start = f.start();
  ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
  ASSERT_EQ(f.runtime->state(), State::connected);
  f.system->closeFailures = 2;  // the close after the run and the retry both fail
  auto first = spawn(f.io.get_executor(),
                     [r = f.runtime]() -> Async<void> { co_await r->finishSystemStop(); });
  auto second = spawn(f.io.get_executor(),
                      [r = f.runtime]() -> Async<void> { co_await r->finishSystemStop(); });
  ASSERT_TRUE(f.runUntil([&] { return first.done() && second.done(); }));
  EXPECT_EQ(f.engine->stopCalls(), 1);
  EXPECT_EQ(f.system->closeCalls, 2);
  EXPECT_NE(first.error(), nullptr);
  EXPECT_NE(second.error(), nullptr);
  EXPECT_EQ(f.runtime->state(), State::cleanupRequired);

  // A later system stop retries the close once and succeeds.
  EXPECT_EQ(f.finishSystemStop(), nullptr);
  // The third close call is the later retry, and it succeeds. The engine is not stopped again.
  EXPECT_EQ(f.system->closeCalls, 3);
  EXPECT_EQ(f.runtime->state(), State::idle);
  EXPECT_EQ(f.engine->stopCalls(), 1);
}

// The engine reports an error event, then throws cleanupFailed after the stop. The runtime cannot
// know the descriptor is released, so it stays in cleanupRequired.
TEST(OVTunnelRuntime, UnreleasedEngineLeavesCleanupRequiredForGood) {
  RuntimeFixture f([](Session& s) {
    (void)s.establish(validPlan);
    s.event(OVEngineEvent::error);
    s.waitForStop();
    throw OVFailure(OVFailure::Kind::cleanupFailed);
  });
  auto start = f.start();
  ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
  EXPECT_EQ(failureKind(start.error()), OVFailure::Kind::cleanupFailed);
  EXPECT_EQ(f.runtime->state(), State::cleanupRequired);
  EXPECT_EQ(f.runtime->failureStage(), Stage::cleanup);  // replaced engineSession
  // Each further system stop fails the same way, without closing anything.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failureKind(f.finishSystemStop()), OVFailure::Kind::cleanupFailed);
  }
  // The engine may still hold the descriptor: the system is never closed under it.
  EXPECT_EQ(f.system->closeCalls, 0);
  EXPECT_NE(f.system->bridge, nullptr);
}

// Every case ends the start with unavailable and leaves exactly one failed state report. The
// recorded stage and native code name the cause; applied says whether the plan reached the system.
TEST(OVTunnelRuntime, FailuresAreRecordedAndReportedOnce) {
  struct Case {
    const char* name;
    testing::ScriptedOVEngine::Script script;
    std::exception_ptr applyError;
    Stage stage;
    std::optional<std::int64_t> nativeCode;
    bool applied;
  };
  const auto refused = std::make_exception_ptr(std::runtime_error("refused"));
  const std::vector<Case> cases = {
      {"reconnecting, then more events, then native 9",
       [](Session& s) {
         (void)s.establish(validPlan);
         // The first abnormal event sets the stage; the later error and disconnected events do not
         // overwrite engineReconnect.
         s.event(OVEngineEvent::reconnecting);
         s.event(OVEngineEvent::error);
         s.event(OVEngineEvent::disconnected);
         s.waitForStop();
         throw OVFailure::nativeEngine(9);
       },
       nullptr, Stage::engineReconnect, 9, true},
      {"plan without remote address",
       [](Session& s) {
         // With no remote address the plan does not decode, so establish answers below zero and
         // nothing is installed.
         if (s.establish(R"({"addresses":[],"dnsServers":[],"excludedRoutes":[],)"
                         R"("includedRoutes":[],"mtu":1500})") < 0) {
           s.waitForStop();
           throw OVFailure::nativeEngine(7);
         }
       },
       nullptr, Stage::planValidation, 7, false},
      {"plan over the limits",
       [](Session& s) {
         auto plan = validPlan;
         // The first "1500" in validPlan is the MTU, so this sets MTU 9001, over the 9000 ceiling.
         // The script returns normally, so no native code is recorded.
         plan.replace(plan.find("1500"), 4, "9001");
         (void)s.establish(plan);
       },
       nullptr, Stage::planValidation, std::nullopt, false},
      {"system refuses the plan",
       [](Session& s) {
         (void)s.establish(validPlan);
         s.waitForStop();
       },
       refused, Stage::platformInstallation, std::nullopt, true},
      {"connected before the plan",
       [](Session& s) {
         // connected before any plan breaks the callback order, which gives callbackOrder.
         s.event(OVEngineEvent::connected);
         s.waitForStop();
       },
       nullptr, Stage::callbackOrder, std::nullopt, false},
      {"native code 1", [](Session&) { throw OVFailure::nativeEngine(1); }, nullptr,
       Stage::engineConfiguration, 1, false},
      {"expired at the engine", [](Session&) { throw OVFailure(OVFailure::Kind::expiredTicket); },
       nullptr, Stage::expiredMaterial, std::nullopt, false},
      {"returned", [](Session&) {}, nullptr, Stage::engineReturned, std::nullopt, false},
      {"error event then a normal return",
       [](Session& s) {
         (void)s.establish(validPlan);
         s.event(OVEngineEvent::error);
       },
       nullptr, Stage::engineSession, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeFixture f(c.script);
    f.system->applyError = c.applyError;
    auto start = f.start();
    ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
    EXPECT_EQ(failureKind(start.error()), OVFailure::Kind::unavailable);
    EXPECT_EQ(f.runtime->failureStage(), c.stage);
    EXPECT_EQ(f.runtime->nativeFailureCode(), c.nativeCode);
    EXPECT_EQ(f.runtime->state(), State::failed);
    // std::count over the recorded states proves failed was reported once, not repeated by later
    // events.
    EXPECT_EQ(std::count(f.states.begin(), f.states.end(), State::failed), 1);
    EXPECT_EQ(f.system->plans.size(), c.applied ? 1u : 0u);
    // The run was closed once; a stop now only returns the runtime to idle.
    EXPECT_EQ(f.system->closeCalls, 1);
    // The run was already closed, so this stop only brings the state to idle, without a second
    // close.
    EXPECT_EQ(f.finishSystemStop(), nullptr);
    EXPECT_EQ(f.runtime->state(), State::idle);
    EXPECT_EQ(f.system->closeCalls, 1);
  }
}

TEST(OVTunnelRuntime, ConnectedAgainAfterConnectedEndsTheRun) {
  RuntimeFixture f([](Session& s) {
    (void)s.establish(validPlan);
    s.event(OVEngineEvent::connected);
    // connecting after connected is ignored, but a second connected ends the run as a
    // callback-order failure.
    s.event(OVEngineEvent::connecting);  // ignored
    s.event(OVEngineEvent::connected);
    s.waitForStop();
  });
  auto start = f.start();
  ASSERT_TRUE(f.runUntil([&] { return start.done(); }));
  // The start already succeeded at the first connected; the failure comes later and shows only in
  // the state.
  EXPECT_EQ(start.error(), nullptr);
  ASSERT_TRUE(f.runUntil([&] { return f.runtime->state() == State::failed; }));
  EXPECT_EQ(f.runtime->failureStage(), Stage::callbackOrder);
}

TEST(OVTunnelRuntime, ReleasedWhileTheEngineWaitsLetsEverythingEnd) {
  RuntimeFixture f([](Session& s) { (void)s.establish(validPlan); });
  f.system->holdApply = OneShot<bool>();
  // The caller does not keep the runtime alive (the start touches nothing after its wait).
  auto start =
      spawn(f.io.get_executor(),
            [raw = f.runtime.get(), m = f.material()]() -> Async<void> { co_await raw->start(m); });
  ASSERT_TRUE(f.runUntil([&] { return f.system->plans.size() == 1; }));
  std::weak_ptr<OVTunnelRuntime> weak = f.runtime;
  f.subscription.reset();
  f.runtime.reset();
  // Dropping the subscription and the fixture's pointer must free the runtime. weak proves no
  // engine callback or pending task held a strong reference.
  EXPECT_TRUE(weak.expired());  // nothing the engine or the tasks hold keeps it alive
  // The waiting engine is released with -1 and its run ends; the pending start ends too.
  ASSERT_TRUE(f.runUntil([&] { return f.engine->finished() && start.done(); }));
  EXPECT_EQ(f.engine->descriptors(), std::vector<std::int32_t>{-1});
  EXPECT_TRUE(isCancellation(start.error()));
  EXPECT_GE(f.engine->stopCalls(), 1);
  // The installation that completes afterwards answers nobody and harms nothing.
  f.system->holdApply->resume(true);
  // The fake sets bridge once the held installation completes. The polls then run any leftover
  // handlers, so one that touched the freed runtime would fail here.
  ASSERT_TRUE(f.runUntil([&] { return f.system->bridge != nullptr; }));
  for (int i = 0; i < 20; ++i) f.io.poll();
}

}  // namespace
}  // namespace tesk
