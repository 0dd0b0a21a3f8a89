// The application as a process: one instance per session, SIGTERM ends it with 0, and nothing of
// its object graph is left in the process-wide quit slot once it returned.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <csignal>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>

#include "App/QmlHarness.hpp"
#include "TeskMac/app/TeskVPNMacApp.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/InMemorySecretStore.hpp"

namespace tesk::testing {
namespace {

// How long a wait for the application's process gives it, in ms: a patience, not a target. A
// sanitized application beside eight busy loops on its two cores took over 10 s to start and end.
constexpr int kPatience = 60000;

QProcessEnvironment applicationEnvironment(const QString& runtimeFolder) {
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeFolder);
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  // Qt's own exit-time caches (see the test executable's suppressions).
  environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
  return environment;
}

TEST(ApplicationProcess, ASecondStartExitsAtOnceAndSigtermEndsTheFirstWithZero) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString socket = QDir(runtime.path()).filePath("brenn.teskvpn.macos.zozorazudi.sock");

  QProcess first;
  first.setProcessEnvironment(applicationEnvironment(runtime.path()));
  first.start(QStringLiteral(TESK_APP_EXECUTABLE), {});
  ASSERT_TRUE(first.waitForStarted(5000));
  ASSERT_TRUE(
      spinUntil([&] { return QFileInfo::exists(socket); }, std::chrono::milliseconds(kPatience)))
      << "the first instance did not come up";

  QProcess second;
  second.setProcessEnvironment(applicationEnvironment(runtime.path()));
  second.start(QStringLiteral(TESK_APP_EXECUTABLE), {});
  ASSERT_TRUE(second.waitForFinished(kPatience));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running) << "the second start ended the first";

  ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
  ASSERT_TRUE(first.waitForFinished(kPatience)) << "SIGTERM did not end the application";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
  takeQtWarnings();  // the child's output is not this process's
}

// Without $XDG_RUNTIME_DIR the lock lives in the shared temporary folder, where another local user
// can be first: with a lock file naming a live process of theirs that carries the application's
// name, and with the folder the application would use. The application must not take that for a
// running instance and exit 0 unseen: it refuses to start, with a message naming the folder.
TEST(ApplicationProcess, AnotherUsersLockInTheTemporaryFolderStopsTheStartWithAReason) {
  QTemporaryDir temporary;
  ASSERT_TRUE(temporary.isValid());
  QFile::setPermissions(temporary.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                              QFile::ReadOther | QFile::WriteOther |
                                              QFile::ExeOther);
  // The other user's process: sleep(1) under the application's name, so a lock naming it reads
  // as held by a running application.
  QTemporaryDir decoyFolder;
  ASSERT_TRUE(decoyFolder.isValid());
  const QString decoyPath = QDir(decoyFolder.path()).filePath("BrennVPNZozoraZudi");
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), decoyPath));
  QProcess decoy;
  decoy.start(decoyPath, {QStringLiteral("60")});
  ASSERT_TRUE(decoy.waitForStarted(5000));
  struct EndDecoy {
    QProcess& process;
    ~EndDecoy() {
      process.kill();
      process.waitForFinished(5000);
    }
  } endDecoy{decoy};
  QFile planted(QDir(temporary.path()).filePath("brenn.teskvpn.macos.zozorazudi.lock"));
  ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
  planted.write(QStringLiteral("%1\nBrennVPNZozoraZudi\n%2\n")
                    .arg(decoy.processId())
                    .arg(QSysInfo::machineHostName())
                    .toUtf8());
  planted.close();
  const QString folder =
      QDir(temporary.path()).filePath(QStringLiteral("brenn.teskvpn-%1").arg(::geteuid()));
  ASSERT_TRUE(QDir().mkdir(folder));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
  } else {
    QFile::setPermissions(folder, QFileDevice::Permissions(0x7777));
  }

  auto environment = applicationEnvironment(temporary.path());
  environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  environment.insert(QStringLiteral("TMPDIR"), temporary.path());
  QProcess application;
  application.setProcessEnvironment(environment);
  application.start(QStringLiteral(TESK_APP_EXECUTABLE), {});
  ASSERT_TRUE(application.waitForStarted(5000));
  const bool ended = application.waitForFinished(kPatience);
  if (!ended) {
    application.kill();
    application.waitForFinished(5000);
  }
  ASSERT_TRUE(ended) << "the application started beside a lock it does not own";
  const std::string errors = application.readAllStandardError().toStdString();
  EXPECT_EQ(application.exitCode(), 1) << errors;
  EXPECT_NE(errors.find("no safe single-instance lock: " + folder.toStdString()), std::string::npos)
      << errors;
  takeQtWarnings();
}

// The installed quit cleanup holds the model and its sockets; it must be released before
// run() returns, or it would outlive the worker's io_context until static destruction. run()
// makes its own QGuiApplication, so the test runs it in a child of this executable that has
// none.
TEST(ApplicationProcess, RunReleasesTheInstalledQuitCleanupBeforeItReturns) {
  if (!qEnvironmentVariableIsSet(kWithoutApplication)) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    auto environment = applicationEnvironment(runtime.path());
    environment.insert(QString::fromLatin1(kWithoutApplication), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    child.start(QStringLiteral("/proc/self/exe"),
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromLatin1(info->test_suite_name()),
                          QString::fromLatin1(info->name()))});
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child run did not end";
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    takeQtWarnings();
    return;
  }

  // Inside the child: the application with nothing to reach (no keyring items, so no login; a
  // tunnel socket that does not exist), quit by SIGTERM once it has shown its first frame.
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  auto& clock = SystemClock::shared();
  FakePathMonitor paths;
  paths.setCurrent(FakePathMonitor::satisfied({platform::InterfaceKind::wiredEthernet}));
  AppEnvironment environment;
  environment.apiBaseURL = "https://127.0.0.1:9/v1/";
  environment.tunnelSocket = QDir(folder.path()).filePath("tunnel.sock").toStdString();
  environment.identity = MacAppIdentity::current();
  environment.pathMonitors = paths.factory();
  environment.secrets = std::make_shared<InMemorySecretStore>();
  environment.clock = &clock;
  environment.followApplicationState = false;
  environment.instanceFolder = folder.path();
  bool installedWhileShown = false;
  environment.onFirstFrame = [&installedWhileShown] {
    installedWhileShown = static_cast<bool>(MacTerminationBridge::cleanup);
    std::raise(SIGTERM);
  };
  EXPECT_EQ(TeskVPNMacApp::run(std::move(environment)), 0);
  EXPECT_TRUE(installedWhileShown) << "the window never installed its quit cleanup";
  EXPECT_FALSE(MacTerminationBridge::cleanup) << "the quit cleanup outlived the application";
}

}  // namespace
}  // namespace tesk::testing
