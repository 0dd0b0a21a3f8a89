// What the application's activation makes of the service's answer: a socket that does not
// listen, a service that refuses to serve, and a hello or systemd that hangs.
#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceInstallationFixture.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

TEST_F(ServiceInstallationTest, AServiceThatDoesNotListenUnderThePackageIsSaidSo) {
  struct Case {
    const char* name;
    bool packaged;
    bool listening;
    int stepStatus;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no agent, nothing listens", true, false, 127, {"approval", "failed 104"}},
      {"prompt refused, nothing listens", true, false, 126, {"approval", "failed 104"}},
      {"no agent, the socket listens", true, true, 127, {"approval", "failed 100"}},
      {"no agent, not the package", false, false, 127, {"approval", "failed 100"}},
      {"started by the step", true, false, 0, {"approval", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.packaged) installPackage();
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.listening = c.listening;
    app.step = [&](const std::vector<std::string>&) {
      app.admitted = c.stepStatus == 0;
      return c.stepStatus;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), 1u);
  }
}

// The installed service answers the hello that it cannot serve anyone (its network state cannot
// be locked until an administrator mends the computer): the member is told that at once, and
// nobody is asked for a password, before or after the privileged step. A service that answers
// (the control) completes the activation as ever.
TEST_F(ServiceInstallationTest, AServiceThatRefusesToServeIsSaidSoWithoutAPrompt) {
  struct Case {
    const char* name;
    bool installed;  // the package's service is this build's: the hello comes first
    bool refuses;
    std::vector<std::string> events;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"installed, refusing", true, true, {"failed 104"}, 0},
      {"installed, answering", true, false, {"completed"}, 0},
      {"not installed, refusing after the step", false, true, {"approval", "failed 104"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.installed) installPackage();
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.admitted = c.installed;
    app.env.hello = [&app, refuses = c.refuses]() -> Async<Hello> {
      if (refuses) throw PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8);
      co_return app.admitted ? Hello::answered : Hello::refused;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.runs);
  }
}

// The installed service's socket accepts but nothing answers, and systemd hangs too (PID 1
// frozen): systemd is asked about both units while the hello still waits, so the member's answer
// (103) comes after one limit, not after the hello's and then systemctl's. The hello and systemd
// are held by the test: each unit's question must arrive while the hello is held. A hello that
// answers meanwhile completes the activation without waiting for systemd (the control).
TEST_F(ServiceInstallationTest, AHangingHelloAndAHangingSystemdCostOneWait) {
  struct Case {
    const char* name;
    bool helloAnswers;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"neither answers", false, {"failed 103"}},
      {"the hello answers while systemd hangs (control)", true, {"completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    installPackage();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    struct Held {
      std::mutex mutex;
      std::condition_variable changed;
      std::set<std::string> asked;
      bool released = false;
    };
    auto held = std::make_shared<Held>();
    OneShot<bool> hello;
    FakeApplication app(io, root, shipped);
    auto& env = app.env;
    app.step = [](const std::vector<std::string>&) { return 0; };
    env.hello = [hello]() -> Async<Hello> {
      co_return co_await hello.wait() ? Hello::answered : Hello::unanswered;
    };
    env.unitFileState = [held](const std::string& unit) -> std::string {
      std::unique_lock lock(held->mutex);
      held->asked.insert(unit);
      held->changed.notify_all();
      held->changed.wait(lock, [&] { return held->released; });
      throw platform::UnitFileStateTimeout();
    };
    auto installer = platform::ServiceSystemExtensionInstaller::make(env);
    auto delegate = std::make_shared<RecordingDelegate>();
    asio::post(io, [&] { installer->activate(ServiceInstallLayout::serviceIdentifier, delegate); });
    bool bothAskedDuringTheHello = false;
    {
      std::unique_lock lock(held->mutex);
      bothAskedDuringTheHello = held->changed.wait_for(lock, std::chrono::seconds(10),
                                                       [&] { return held->asked.size() == 2; });
    }
    EXPECT_TRUE(bothAskedDuringTheHello) << "systemd was not asked about both units while the "
                                            "hello waited";
    auto finished = [&] {
      std::promise<bool> done;
      asio::post(io, [&] { done.set_value(delegate->done); });
      return done.get_future().get();
    };
    EXPECT_FALSE(finished());
    hello.resume(c.helloAnswers);
    if (c.helloAnswers) {
      // Completed with systemd still held.
      std::promise<void> settled;
      asio::post(io, [&] {
        spawn(io.get_executor(), [&]() -> Async<void> {
          while (!delegate->done) co_await asio::post(asio::use_awaitable);
          settled.set_value();
        });
      });
      EXPECT_EQ(settled.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    {
      std::lock_guard lock(held->mutex);
      held->released = true;
      held->changed.notify_all();
    }
    std::promise<void> ended;
    asio::post(io, [&] {
      spawn(io.get_executor(), [&]() -> Async<void> {
        while (!delegate->done) co_await asio::post(asio::use_awaitable);
        ended.set_value();
      });
    });
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<std::string> events;
    std::promise<void> read;
    asio::post(io, [&] {
      events = delegate->events;
      read.set_value();
    });
    read.get_future().wait();
    work.reset();
    loop.join();
    EXPECT_EQ(events, c.events);
  }
}

}  // namespace
}  // namespace tesk::testing
