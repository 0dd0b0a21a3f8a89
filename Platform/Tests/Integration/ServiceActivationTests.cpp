// The application's activation of the tunnel service when something goes first: the loop it
// reports to ends while its threads still wait for systemd or for the privileged step, or the
// service takes the hello and never answers it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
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

// The member quits while the activation waits for systemd's word on the units (the hello was
// refused, so the activation needs it): its loop ends with the questions unanswered. Everything
// of the activation goes with the loop: the coroutine that asks, the one that waits for it, the
// installer, the request and the delegate they hold, with no cycle between a task and the
// coroutine awaiting it left to keep them (LeakSanitizer would report them at the process's end).
// The answers that come afterwards touch nothing.
TEST_F(ServiceActivationTest, TheLoopsEndDuringSystemdsQuestionsLeavesNothingOfTheActivation) {
  installPackage();
  auto hold = std::make_shared<Hold>();
  auto io = std::make_unique<asio::io_context>();
  auto env = environment(*io, hold);
  env.hello = []() -> Async<Hello> { co_return Hello::refused; };
  // The member quits as soon as systemd has been asked about both units.
  auto asked = std::make_shared<std::atomic<int>>(0);
  env.unitFileState = [hold, asked, loop = io.get()](const std::string&) {
    if (++*asked == 2) loop->stop();
    hold->enter();
    return std::string("enabled");
  };
  auto installer = ServiceSystemExtensionInstaller::make(env);
  auto delegate = std::make_shared<StoppingDelegate>(*io, "completed");
  const std::weak_ptr<platform::SystemExtensionRequest> request =
      installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
  const std::weak_ptr<ServiceSystemExtensionInstaller> installerLeft = installer;
  const std::weak_ptr<StoppingDelegate> delegateLeft = delegate;
  io->run();
  // What the loop has ready still runs (the hello's refusal): the activation then waits for
  // nothing but systemd's answers.
  io->restart();
  io->poll();
  installer.reset();
  delegate.reset();
  ASSERT_TRUE(hold->within([](const Hold& h) { return h.held == 2; }))
      << "systemd was not asked about both units";
  EXPECT_FALSE(request.expired()) << "the activation ended before systemd answered";
  std::filesystem::remove_all(scratch.path());
  io.reset();
  EXPECT_TRUE(installerLeft.expired()) << "the installer outlived the loop";
  EXPECT_TRUE(request.expired()) << "the request outlived the loop";
  EXPECT_TRUE(delegateLeft.expired()) << "the delegate outlived the loop";
  hold->release();
  EXPECT_TRUE(hold->within([](const Hold& h) { return h.threadsEnded == h.threadsStarted; }))
      << "the threads did not end after their answers were let go";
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

// A listening socket at `path` that nobody serves, as a stopped (frozen) service leaves it: it
// queues connections and never takes them. With `fillBacklog`, its queue is kept full as well, so
// a connection finds no room. Closed with the object.
class FrozenListener {
 public:
  FrozenListener(const std::filesystem::path& path, bool fillBacklog) {
    std::filesystem::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, fillBacklog ? 0 : 16) != 0)
      throw std::runtime_error("could not listen at " + path.string());
    while (fillBacklog) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (client < 0) throw std::runtime_error("no socket");
      queued_.push_back(client);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EAGAIN) throw std::runtime_error("the backlog did not fill");
        break;
      }
      if (queued_.size() > 64) throw std::runtime_error("the backlog did not fill");
    }
  }
  ~FrozenListener() {
    for (const int client : queued_) ::close(client);
    if (fd_ >= 0) ::close(fd_);
  }
  FrozenListener(const FrozenListener&) = delete;
  FrozenListener& operator=(const FrozenListener&) = delete;

 private:
  static sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
  }
  int fd_ = -1;
  std::vector<int> queued_;
};

// The machine's own hello over the socket, while the service is frozen: it takes the connection
// (or keeps its backlog full) and says nothing. Its units are usable, so the privileged step could
// only start a socket that listens already: the member is told at once that the service does not
// answer, with no password prompt. Nobody listening at all is the control: there the step runs.
TEST_F(ServiceActivationTest, AFrozenServiceAtTheSocketCostsNoPrompt) {
  if (::geteuid() != 0)
    TESK_PREREQUISITE_MISSING() << "needs root: the step runs only for root-owned files";
  enum class Socket { frozen, frozenWithFullBacklog, absent };
  struct Case {
    const char* name;
    Socket socket;
    std::vector<std::string> events;
    int stepRuns;
  };
  const std::vector<Case> cases = {
      {"taken and never answered", Socket::frozen, {"failed 103"}, 0},
      {"its backlog full for the whole wait", Socket::frozenWithFullBacklog, {"failed 103"}, 0},
      {"nobody listens (control)", Socket::absent, {"approval", "failed 1"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(scratch.path());
    std::filesystem::create_directories(scratch.path());
    installPackage();
    std::optional<FrozenListener> listener;
    if (c.socket != Socket::absent)
      listener.emplace(layout.socket(), c.socket == Socket::frozenWithFullBacklog);
    asio::io_context io;
    auto hold = std::make_shared<Hold>();
    const auto fakes = environment(io, hold);
    auto env =
        ServiceSystemExtensionInstaller::machineEnvironment(io.get_executor(), "/usr/bin", layout);
    // Only the hello is the machine's own: systemd, the groups and the privileged step are not.
    env.unitFileState = fakes.unitFileState;
    env.hasGroupAccess = fakes.hasGroupAccess;
    env.startThread = fakes.startThread;
    env.socketListening = [] { return true; };
    env.runsAsRoot = false;  // a member, whom the step would ask for a password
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
    auto installer = ServiceSystemExtensionInstaller::make(env);
    auto delegate = std::make_shared<StoppingDelegate>(io, "completed");
    installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
    asio::steady_timer limit(io, std::chrono::seconds(60));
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
