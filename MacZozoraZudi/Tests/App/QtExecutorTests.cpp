// The GUI-thread executor: handlers on the GUI thread, I/O on the worker, orderly shutdown.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/QmlHarness.hpp"
#include "TeskMac/app/QtRuntime.hpp"
#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Task.hpp"
#include "TeskSupport/ThreadAnswer.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

TEST(QtExecutor, RunsHandlersOnTheGuiThreadInOrderAndNeverInline) {
  QtRuntime runtime;
  const auto gui = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> offGui{false};
  asio::post(runtime.executor(), [&] {
    order.push_back(1);
    offGui = offGui || std::this_thread::get_id() != gui;
  });
  asio::post(runtime.executor(), [&] { order.push_back(2); });
  EXPECT_TRUE(order.empty()) << "a handler ran inside post()";
  // From the worker thread too.
  asio::post(runtime.worker(), [&] {
    asio::post(runtime.executor(), [&] {
      order.push_back(3);
      offGui = offGui || std::this_thread::get_id() != gui;
    });
  });
  ASSERT_TRUE(spinUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(offGui);
}

TEST(QtExecutor, ACoroutineOnAWorkerTimerResumesAndEndsWhenCancelledOnTheGuiThread) {
  QtRuntime runtime;
  const auto gui = std::this_thread::get_id();
  std::vector<std::thread::id> resumedOn;
  bool cancelled = false;
  auto sleeper = [&]() -> Async<void> {
    co_await SystemClock::shared().sleep(0.02);
    resumedOn.push_back(std::this_thread::get_id());
    try {
      co_await SystemClock::shared().sleep(3600);
    } catch (const CancellationError&) {
      cancelled = true;
    }
    resumedOn.push_back(std::this_thread::get_id());
  };
  auto task = spawn(runtime.executor(), sleeper);
  ASSERT_TRUE(spinUntil([&] { return resumedOn.size() == 1; }));
  task.cancel();
  ASSERT_TRUE(spinUntil([&] { return task.done(); }));
  EXPECT_TRUE(cancelled);
  ASSERT_EQ(resumedOn.size(), 2u);
  EXPECT_EQ(resumedOn[0], gui);
  EXPECT_EQ(resumedOn[1], gui);
}

// Exit: shutdown() drops the queued handlers at once; the objects are destroyed next, their
// sockets and timers while the io_context still exists; the frames still waiting on I/O go with
// the runtime. AddressSanitizer reports a leak or a use after free if any of this is out of order.
TEST(QtExecutor, ExitDropsQueuedWorkFirstThenObjectsThenWaitingFrames) {
  struct Resource {
    explicit Resource(bool* flag) : destroyed(flag) {}
    Resource(const Resource&) = delete;
    ~Resource() { *destroyed = true; }
    bool* destroyed;
  };
  bool waitingGone = false;
  bool queuedGone = false;
  bool lateGone = false;
  bool resumed = false;
  {
    QtRuntime runtime;
    const Executor executor = runtime.executor();
    // An object of the application holding an I/O object of the worker, with a read pending.
    struct Holder {
      asio::local::stream_protocol::socket socket;
      asio::local::stream_protocol::socket peer;
      explicit Holder(const Executor& executor) : socket(executor), peer(executor) {
        asio::local::connect_pair(socket, peer);
      }
    };
    auto holder = std::make_unique<Holder>(executor);
    auto reader = [&holder, &resumed]() -> Async<void> {
      char byte = 0;
      co_await holder->socket.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
      resumed = true;
    };
    spawn(executor, reader);
    auto waiting = std::make_shared<Resource>(&waitingGone);
    spawn(executor, [waiting, &resumed]() -> Async<void> {
      co_await SystemClock::shared().sleep(3600);
      resumed = true;
    });
    waiting.reset();
    testing::spinFor(30ms);  // both tasks start and wait on the worker
    asio::post(executor,
               [q = std::make_shared<Resource>(&queuedGone), &resumed] { resumed = true; });
    runtime.shutdown();
    EXPECT_FALSE(waitingGone);
    EXPECT_TRUE(queuedGone);
    // Handlers queued after shutdown are destroyed unrun.
    asio::post(executor, [q = std::make_shared<Resource>(&lateGone), &resumed] { resumed = true; });
    EXPECT_TRUE(lateGone);
    holder.reset();  // the application's objects go before the runtime
    EXPECT_FALSE(waitingGone);
  }
  EXPECT_TRUE(waitingGone);
  testing::spinFor(20ms);
  EXPECT_FALSE(resumed);
}

// Records on which thread the coroutine frame (or the object only it keeps) that holds it ends.
struct EndsOn {
  std::shared_ptr<std::atomic<std::thread::id>> thread;
  ~EndsOn() { thread->store(std::this_thread::get_id()); }
};

// The member quits while a coroutine on the GUI thread waits for the answer of a thread nobody
// joins (systemd's word during an activation), and the answer comes after shutdown(), while the
// GUI thread tears the views down before the runtime ends. The waiting coroutine goes at
// shutdown(), on the GUI thread, not with the answer on the answering thread, and nothing resumes.
TEST(QtExecutor, ShutdownEndsTheWaitsForThreadsAnswersOnTheGuiThread) {
  const auto gui = std::this_thread::get_id();
  auto endedOn = std::make_shared<std::atomic<std::thread::id>>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  ThreadAnswer<int> answer;
  std::promise<void> letGo;
  std::thread answering([answer, go = letGo.get_future()] {
    go.wait();
    EXPECT_TRUE(answer.give(1));
  });
  {
    QtRuntime runtime;
    spawn(runtime.executor(), [answer, endedOn, started, resumed]() -> Async<void> {
      EndsOn end{endedOn};
      started->store(true);
      co_await answer.wait();
      resumed->store(true);
    });
    EXPECT_TRUE(spinUntil([&] { return started->load(); }));
    runtime.shutdown();
    EXPECT_EQ(endedOn->load(), gui) << "the waiting coroutine outlived shutdown()";
    letGo.set_value();
    answering.join();
  }
  EXPECT_EQ(endedOn->load(), gui) << "the answer ended the waiting coroutine on its own thread";
  EXPECT_FALSE(resumed->load());
}

// The same window with the activation of the tunnel service: the hello refused, it waits for
// systemd's word on both units, which comes after shutdown(). Everything of the activation (here
// the delegate it holds) goes at shutdown(), on the GUI thread; nothing is left for the answers.
TEST(QtExecutor, ShutdownEndsAnActivationWaitingForSystemdOnTheGuiThread) {
  using platform::ServiceInstallLayout;
  using platform::ServiceSystemExtensionInstaller;
  struct Delegate final : platform::SystemExtensionRequestDelegate {
    platform::ReplacementAction actionForReplacing(const platform::SystemExtensionRequest&,
                                                   const platform::ServiceBundleInfo&,
                                                   const platform::ServiceBundleInfo&) override {
      return platform::ReplacementAction::replace;
    }
    void needsUserApproval(const platform::SystemExtensionRequest&) override {}
    void didFinish(const platform::SystemExtensionRequest&,
                   platform::SystemExtensionResult) override {}
    void didFail(const platform::SystemExtensionRequest&, const PlatformError&) override {}
    EndsOn end;
  };
  // Holds systemd's answers until the test lets them go; shared with the installer's threads.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    int answered = 0;
    bool released = false;
  };
  // The package's executable and units, as dpkg lays them out: the activation says hello first.
  char folder[] = "/tmp/tesk-app-activation-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const ServiceInstallLayout layout{folder};
  std::filesystem::create_directories(layout.executable().parent_path());
  std::ofstream(layout.executable()) << "#!/bin/sh\n";
  std::filesystem::create_directories(layout.packagedUnitFolder());
  for (const auto& [name, text] : ServiceInstallLayout::units())
    std::ofstream(layout.packagedUnitFolder() / name) << text;

  const auto gui = std::this_thread::get_id();
  auto endedOn = std::make_shared<std::atomic<std::thread::id>>();
  auto hold = std::make_shared<Hold>();
  std::vector<std::thread> threads;
  {
    QtRuntime runtime;
    ServiceSystemExtensionInstaller::Environment env;
    env.executor = runtime.executor();
    env.layout = layout;
    env.shippedExecutable = "/usr/bin/true";
    env.runPrivileged = [](const std::vector<std::string>&) { return 0; };
    env.hasGroupAccess = [] { return true; };
    env.hello = []() -> Async<ServiceSystemExtensionInstaller::HelloAnswer> {
      co_return ServiceSystemExtensionInstaller::HelloAnswer::refused;
    };
    env.unitFileState = [hold](const std::string&) {
      std::unique_lock lock(hold->mutex);
      ++hold->asked;
      hold->changed.notify_all();
      hold->changed.wait(lock, [&] { return hold->released; });
      ++hold->answered;
      return std::string("enabled");
    };
    env.startThread = [&threads](std::function<void()> work) { threads.emplace_back(work); };
    auto delegate = std::make_shared<Delegate>();
    delegate->end.thread = endedOn;
    const std::weak_ptr<Delegate> delegateLeft = delegate;
    auto installer = ServiceSystemExtensionInstaller::make(env);
    installer->activate(ServiceInstallLayout::serviceIdentifier, std::move(delegate));
    EXPECT_TRUE(spinUntil([&] {
      std::lock_guard lock(hold->mutex);
      return hold->asked == 2;
    })) << "systemd was not asked about both units";
    installer.reset();
    EXPECT_FALSE(delegateLeft.expired()) << "the activation ended before systemd answered";
    runtime.shutdown();
    EXPECT_TRUE(delegateLeft.expired()) << "the activation outlived shutdown()";
    {
      std::lock_guard lock(hold->mutex);
      hold->released = true;
      hold->changed.notify_all();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(hold->answered, 2);
  }
  EXPECT_EQ(endedOn->load(), gui) << "the activation ended on another thread than the GUI's";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tesk
