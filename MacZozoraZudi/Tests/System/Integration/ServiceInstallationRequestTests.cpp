// The application's requests against the scratch root: the privileged modes of the shipped
// executable run as pkexec would run them, and the requests that fail before or without a prompt.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ServiceInstallationFixture.hpp"
#include "TeskPlatform/install/SystemdUnitFileState.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

TEST_F(ServiceInstallationTest, ApplicationRequestsRunThePrivilegedModesOfTheShippedExecutable) {
  struct Case {
    const char* name;
    bool root;
    std::optional<std::string> installedVersion;  // a manifest of another version first
    mode_t shippedMode;
    int exitStatus;
    bool accessAfter;  // the session has the group after the step (a new login)
    std::vector<std::string> events;
    bool runs;
    bool serviceReadsTheDatabase = true;  // the service finds the member the step added
  };
  const std::string v = ServiceInstallLayout::shippedVersion();
  const std::vector<Case> cases = {
      {"fresh, as a user", false, {}, 0755, 0, true, {"approval", "completed"}, true},
      {"fresh, as root", true, {}, 0755, 0, true, {"completed"}, true},
      {"session without the group, found in the group database",
       false,
       {},
       0755,
       0,
       false,
       {"approval", "completed"},
       true},
      {"session without the group, still refused",
       false,
       {},
       0755,
       0,
       false,
       {"approval", "failed 101"},
       true,
       false},
      {"authentication dismissed", false, {}, 0755, 126, true, {"approval", "failed 13"}, true},
      {"no authentication agent", false, {}, 0755, 127, true, {"approval", "failed 100"}, true},
      {"group-writable shipped executable", false, {}, 0775, 0, true, {"failed 9"}, false},
      {"newer version installed",
       false,
       "99.0",
       0755,
       0,
       true,
       {"replace? 99.0 -> " + v, "failed 11"},
       false},
      {"older version installed",
       false,
       "0.0.1",
       0755,
       0,
       true,
       {"replace? 0.0.1 -> " + v, "approval", "completed"},
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    asio::io_context io;
    ServiceInstallation::Environment installEnv = environment();
    if (c.installedVersion) {
      ServiceInstallation::install(installEnv, shipped);
      std::ofstream(installEnv.layout.manifest())
          << platform::ServiceManifest{*c.installedVersion, std::string(64, 'a')}.json();
    }
    ::chmod(shipped.c_str(), c.shippedMode);
    bool installed = false;
    FakeApplication app(io, root, shipped);
    app.env.runsAsRoot = c.root;
    app.step = [&](const std::vector<std::string>&) {
      if (c.exitStatus != 0) return c.exitStatus;
      ServiceInstallation::install(installEnv, shipped);
      installed = true;
      return 0;
    };
    app.env.hasGroupAccess = [&] { return installed && c.accessAfter; };
    // The service's own check: the group in the session's credentials, or the member in the
    // group database (here: the step's usermod ran).
    app.env.hello = [&]() -> Async<Hello> {
      const bool added =
          std::find(commands.begin(), commands.end(),
                    "/usr/sbin/usermod --append --groups teskvpn tesk-test-user") != commands.end();
      co_return installed && (c.accessAfter || (c.serviceReadsTheDatabase && added))
          ? Hello::answered
          : Hello::refused;
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    ASSERT_EQ(app.ran.size(), c.runs ? 1u : 0u);
    if (!c.runs) continue;
    // Fixed absolute paths only, every one root-owned: nothing the user could swap.
    const auto& command = app.ran.front();
    EXPECT_EQ(command.back(), "install");
    EXPECT_EQ(command.size(), c.root ? 2u : 3u);
    if (!c.root) {
      EXPECT_EQ(command.front(), "/usr/bin/pkexec");
    }
    for (std::size_t i = 0; i + 1 < command.size(); ++i) {
      EXPECT_TRUE(std::filesystem::path(command[i]).is_absolute()) << command[i];
      if (std::filesystem::exists(command[i])) {
        EXPECT_EQ(statOf(command[i]).st_uid, 0u) << command[i];
      }
    }
    EXPECT_EQ(command[command.size() - 2], shipped.string());
  }
}

// An administrator's mask, asked of systemd before anything else would run: the request fails
// with its own code and runs nothing, so nobody is asked for a password that cannot help. A
// service that is installed and answers is used as it is.
TEST_F(ServiceInstallationTest, AMaskedUnitFailsTheActivationWithoutAPrompt) {
  struct Case {
    const char* name;
    std::string socketState;
    std::string serviceState;
    bool answering;  // the package's service is installed and answers hello already
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"socket masked", "masked", "static", false, {"failed 102"}},
      {"service masked", "enabled", "masked", false, {"failed 102"}},
      {"socket masked until the next boot", "masked-runtime", "static", false, {"failed 102"}},
      {"both masked", "masked", "masked", false, {"failed 102"}},
      {"socket disabled", "disabled", "static", false, {"approval", "completed"}},
      {"no answer from systemd", "", "", false, {"approval", "completed"}},
      {"masked, yet installed and answering", "masked", "masked", true, {"completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.answering) installPackage();
    asio::io_context io;
    // Called on threads of the installer's own, which an activation that the hello completed
    // does not wait for: what they touch outlives this row.
    struct Asked {
      std::mutex lock;
      std::set<std::string> units;
    };
    auto asked = std::make_shared<Asked>();
    FakeApplication app(io, root, shipped);
    app.admitted = c.answering;
    app.env.unitFileState = [asked, socketState = c.socketState,
                             serviceState = c.serviceState](const std::string& unit) {
      std::lock_guard guard(asked->lock);
      asked->units.insert(unit);
      if (unit == ServiceInstallLayout::socketUnit) return socketState;
      if (unit == ServiceInstallLayout::serviceUnit) return serviceState;
      return std::string("unexpected");
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    const bool prompts = std::find(c.events.begin(), c.events.end(), "approval") != c.events.end();
    EXPECT_EQ(app.ran.size(), prompts ? 1u : 0u);
    std::lock_guard guard(asked->lock);
    for (const auto& unit : asked->units) {
      EXPECT_TRUE(unit == ServiceInstallLayout::socketUnit ||
                  unit == ServiceInstallLayout::serviceUnit)
          << unit;
    }
    if (!c.answering) {
      EXPECT_TRUE(asked->units.count(ServiceInstallLayout::socketUnit) == 1) << "socket not asked";
    }
  }
}

// The mask check runs systemctl with a limit: a systemctl that does not answer (here a stand-in
// that waits for a line on a FIFO the test holds) fails the activation with its own code after
// that limit, and nobody is asked for a password. Stand-ins that answer are the control: they
// decide the activation as the real one would.
TEST_F(ServiceInstallationTest, ASystemctlThatDoesNotAnswerFailsTheActivationWithoutAPrompt) {
  struct Case {
    const char* name;
    const char* answer;  // none: it waits until the test lets it go
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"does not answer", nullptr, {"failed 103"}},
      {"answers masked (control)", "masked", {"failed 102"}},
      {"answers disabled (control)", "disabled", {"approval", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto systemctl = root / "systemctl";
    const auto hold = root / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    struct Fifo {
      int fd;
      ~Fifo() { ::close(fd); }  // a stand-in still waiting reads its end and goes
    } holdEnd{::open(hold.c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(holdEnd.fd, 0);
    std::ofstream(systemctl) << "#!/bin/sh\n"
                             << (c.answer ? std::string("echo ") + c.answer + "\n"
                                          : "read line <" + hold.string() + "\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.env.unitFileState = [systemctl](const std::string& unit) {
      return platform::systemdUnitFileState(unit, systemctl.string(),
                                            std::chrono::milliseconds(3000));
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.events.size() == 2 ? 1u : 0u);
  }
}

// Under the package the socket always listens: a member whose activation finds nothing there and
// cannot start it (no agent to ask for the password, or the prompt refused) is told that the
// service is off and whom to ask. Where the socket listens, or outside the package (where the
// step would install the service), the failure stays the step's own.
// A privileged step whose thread cannot be started (the process is out of threads) fails the
// activation at once with a plain failure, and nothing ran; a thread that starts is the control.
TEST_F(ServiceInstallationTest, APrivilegedStepWithoutAThreadFailsAtOnce) {
  struct Case {
    const char* name;
    bool threadStarts;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"no thread for the step", false, {"approval", "failed 1"}},
      {"a thread for the step (control)", true, {"approval", "completed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    asio::io_context io;
    FakeApplication app(io, root, shipped);
    app.env.startThread = [threadStarts = c.threadStarts](std::function<void()> work) {
      if (!threadStarts) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      std::thread(std::move(work)).detach();
    };
    EXPECT_EQ(activationEvents(io, app.env), c.events);
    EXPECT_EQ(app.ran.size(), c.threadStarts ? 1u : 0u);
  }
}

TEST_F(ServiceInstallationTest, DeactivationWithoutAnInstallationFailsWithCodeFour) {
  asio::io_context io;
  FakeApplication app(io, root, shipped);
  app.step = [&](const std::vector<std::string>&) {
    return ServiceInstallation::uninstall(environment()) ? 0
                                                         : ServiceInstallation::notInstalledStatus;
  };
  auto installer = platform::ServiceSystemExtensionInstaller::make(app.env);
  auto run = [&] {
    auto delegate = std::make_shared<RecordingDelegate>();
    installer->deactivate(ServiceInstallLayout::serviceIdentifier, delegate);
    runAsync(io, [&]() -> Async<void> {
      while (!delegate->done) co_await asio::post(asio::use_awaitable);
    });
    return delegate->events;
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"failed 4"}));
  EXPECT_TRUE(app.ran.empty());
  ServiceInstallation::install(environment(), shipped);
  EXPECT_EQ(run(), (std::vector<std::string>{"approval", "completed"}));
  ASSERT_EQ(app.ran.size(), 1u);
  EXPECT_EQ(app.ran[0],
            (std::vector<std::string>{"/usr/bin/pkexec", shipped.string(), "uninstall"}));
  EXPECT_FALSE(ServiceInstallation::anythingInstalled(app.env.layout));
}

}  // namespace
}  // namespace tesk::testing
