// The shipped executable as a process: one instance per session, and SIGTERM ends it with 0.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "App/QmlHarness.hpp"

namespace tesk::testing {
namespace {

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
  ASSERT_TRUE(spinUntil([&] { return QFileInfo::exists(socket); }, std::chrono::seconds(20)))
      << "the first instance did not come up";

  QProcess second;
  second.setProcessEnvironment(applicationEnvironment(runtime.path()));
  QElapsedTimer timer;
  timer.start();
  second.start(QStringLiteral(TESK_APP_EXECUTABLE), {});
  ASSERT_TRUE(second.waitForFinished(10000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(first.state(), QProcess::Running) << "the second start ended the first";

  ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
  ASSERT_TRUE(first.waitForFinished(15000)) << "SIGTERM did not end the application";
  EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
  takeQtWarnings();  // the child's output is not this process's
}

}  // namespace
}  // namespace tesk::testing
