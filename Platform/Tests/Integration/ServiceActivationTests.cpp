// The application's activation of the tunnel service when something goes first: the loop it
// reports to ends while its threads still wait for systemd or for the privileged step, or the
// service takes the hello and never answers it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/ScratchFolder.hpp"

namespace tesk::testing {
namespace {

using platform::ServiceInstallLayout;
using platform::ServiceSystemExtensionInstaller;
using Hello = ServiceSystemExtensionInstaller::HelloAnswer;

// Holds the calls that stand for systemd or the privileged step until the test lets them go, and
// counts the installer's threads that have returned. Shared with those threads, which nobody
// joins: it outlives the test's loop and the test itself.
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  int held = 0;
  int threadsStarted = 0;
  int threadsEnded = 0;
  bool released = false;

  void enter() {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void threadStarted() {
    std::lock_guard lock(mutex);
    ++threadsStarted;
  }
  void threadEnded() {
    std::lock_guard lock(mutex);
    ++threadsEnded;
    changed.notify_all();
  }
  // Whether `done` came true within a bound that no working run comes near.
  template <class Done>
  bool within(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done(*this); });
  }
};

// Records what the installer tells it. On `stopOn` it ends the loop, as an application that quits
// right then would (the probe of the system test does the same on any outcome).
class StoppingDelegate final : public platform::SystemExtensionRequestDelegate {
 public:
  StoppingDelegate(asio::io_context& io, std::string stopOn)
      : io_(io), stopOn_(std::move(stopOn)) {}
  platform::ReplacementAction actionForReplacing(const platform::SystemExtensionRequest&,
                                                 const platform::ServiceBundleInfo&,
                                                 const platform::ServiceBundleInfo&) override {
    record("replace?");
    return platform::ReplacementAction::replace;
  }
  void needsUserApproval(const platform::SystemExtensionRequest&) override { record("approval"); }
  void didFinish(const platform::SystemExtensionRequest&,
                 platform::SystemExtensionResult result) override {
    record(result == platform::SystemExtensionResult::completed ? "completed" : "after restart");
  }
  void didFail(const platform::SystemExtensionRequest&, const PlatformError& error) override {
    record("failed " + std::to_string(error.code()));
  }
  std::vector<std::string> events;

 private:
  void record(std::string event) {
    events.push_back(event);
    if (event == stopOn_ || event.rfind("failed", 0) == 0) io_.stop();
  }
  asio::io_context& io_;
  std::string stopOn_;
};

class ServiceActivationTest : public ::testing::Test {
 protected:
  // The package's executable and units under the scratch root, as dpkg lays them out.
  void installPackage() {
    std::filesystem::create_directories(layout.executable().parent_path());
    std::ofstream(layout.executable()) << "#!/bin/sh\n# stand-in for the service executable\n";
    std::filesystem::create_directories(layout.packagedUnitFolder());
    for (const auto& [name, text] : ServiceInstallLayout::units())
      std::ofstream(layout.packagedUnitFolder() / name) << text;
  }

  // An installer on `io` over the scratch root whose threads report to `hold` when they end.
  ServiceSystemExtensionInstaller::Environment environment(asio::io_context& io,
                                                           std::shared_ptr<Hold> hold) {
    ServiceSystemExtensionInstaller::Environment env;
    env.executor = io.get_executor();
    env.layout = layout;
    // Root-owned in root-owned folders: trusted, and never run (the privileged step is a stand-in).
    env.shippedExecutable = "/usr/bin/true";
    env.runPrivileged = [](const std::vector<std::string>&) { return 0; };
    env.hasGroupAccess = [] { return true; };
    env.hello = []() -> Async<Hello> { co_return Hello::answered; };
    env.unitFileState = [](const std::string&) { return std::string("enabled"); };
    env.startThread = [hold](std::function<void()> work) {
      hold->threadStarted();
      std::thread([hold, work = std::move(work)] {
        work();
        hold->threadEnded();
      }).detach();
    };
    return env;
  }

  ScratchFolder scratch{"tesk-installer-activation"};
  ServiceInstallLayout layout{scratch.path()};
};

// The loop ends right after the activation told its outcome (or asked for approval), while the
// threads it started still wait: systemd's answers about the units, which an activation that the
// hello completed does not wait for, or the privileged step behind its prompt. The test holds
// those answers, destroys the loop, then lets them come: they must touch nothing of it. Threads
// that kept the loop's work or posted to it use it after it is gone, which the sanitizers report.
TEST_F(ServiceActivationTest, TheLoopMayEndBeforeTheActivationsThreadsAnswer) {
  struct Case {
    const char* name;
    bool packaged;  // installed and up to date: the hello comes first
    Hello hello;
    bool holdSystemd;  // else the privileged step is held
    const char* stopOn;
    std::vector<std::string> events;
    int held;
  };
  const std::vector<Case> cases = {
      {"systemd's answers after the hello completed",
       true,
       Hello::answered,
       true,
       "completed",
       {"completed"},
       2},
      {"the privileged step's answer while its prompt is up",
       false,
       Hello::refused,
       false,
       "approval",
       {"approval"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch.path());
    std::filesystem::create_directories(scratch.path());
    if (c.packaged) installPackage();
    auto hold = std::make_shared<Hold>();
    auto io = std::make_unique<asio::io_context>();
    auto env = environment(*io, hold);
    env.hello = [answer = c.hello]() -> Async<Hello> { co_return answer; };
    if (c.holdSystemd) {
      env.unitFileState = [hold](const std::string&) {
        hold->enter();
        return std::string("enabled");
      };
    } else {
      env.runPrivileged = [hold](const std::vector<std::string>&) {
        hold->enter();
        return 0;
      };
    }
    auto installer = ServiceSystemExtensionInstaller::make(env);
    auto delegate = std::make_shared<StoppingDelegate>(*io, c.stopOn);
    installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
    auto limit = std::make_unique<asio::steady_timer>(*io, std::chrono::seconds(20));
    limit->async_wait([&](std::error_code error) {
      if (!error) io->stop();
    });
    io->run();
    EXPECT_EQ(delegate->events, c.events);
    EXPECT_TRUE(hold->within([&](const Hold& h) { return h.held == c.held; }))
        << "the answers were not all held";
    // The files have served; gone now, they stay gone also when the sanitizers end the process
    // below.
    std::filesystem::remove_all(scratch.path());
    // The application quits: its loop goes, and the installer with it.
    installer.reset();
    limit.reset();
    io.reset();
    hold->release();
    EXPECT_TRUE(hold->within([](const Hold& h) { return h.threadsEnded == h.threadsStarted; }))
        << "the threads did not end after their answers were let go";
    EXPECT_EQ(delegate->events, c.events);
  }
}

// The installed service takes the connection and does not say hello within its time (stopped or
// stuck) while systemd says its units are usable: the privileged step, which only admits the
// member and starts the listening socket, cannot help, so the member is told at once, with no
// password prompt. A hello that the service refuses is the control: there the step runs.
TEST_F(ServiceActivationTest, AServiceThatTakesTheHelloAndSaysNothingCostsNoPrompt) {
  if (::geteuid() != 0)
    TESK_PREREQUISITE_MISSING() << "needs root: the step runs only for root-owned files";
  struct Case {
    const char* name;
    Hello firstHello;
    std::vector<std::string> events;
    int stepRuns;
  };
  const std::vector<Case> cases = {
      {"the hello unanswered", Hello::unanswered, {"failed 103"}, 0},
      {"the hello refused (control)", Hello::refused, {"approval", "completed"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch.path());
    std::filesystem::create_directories(scratch.path());
    installPackage();
    auto hold = std::make_shared<Hold>();
    asio::io_context io;
    auto env = environment(io, hold);
    struct Step {
      std::mutex mutex;
      int runs = 0;
    };
    auto step = std::make_shared<Step>();
    env.runPrivileged = [step](const std::vector<std::string>&) {
      std::lock_guard lock(step->mutex);
      ++step->runs;
      return 0;
    };
    // The step admits the member, after which the service answers.
    env.hello = [step, first = c.firstHello]() -> Async<Hello> {
      std::lock_guard lock(step->mutex);
      co_return step->runs > 0 ? Hello::answered : first;
    };
    auto installer = ServiceSystemExtensionInstaller::make(env);
    auto delegate = std::make_shared<StoppingDelegate>(io, "completed");
    installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
    asio::steady_timer limit(io, std::chrono::seconds(20));
    limit.async_wait([&](std::error_code error) {
      if (!error) io.stop();
    });
    io.run();
    EXPECT_EQ(delegate->events, c.events);
    std::lock_guard lock(step->mutex);
    EXPECT_EQ(step->runs, c.stepRuns);
  }
}

}  // namespace
}  // namespace tesk::testing
