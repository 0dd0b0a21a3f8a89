// The single-instance lock: it is taken only in a folder that is this user's alone, and a second
// instance in the same folder asks the first to show its window.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "App/QmlHarness.hpp"
#include "TeskMac/app/SingleInstance.hpp"

namespace tesk::testing {
namespace {

// Sets an environment variable for the life of the object, or unsets it for a null value.
class ScopedEnvironment {
 public:
  // Records whether the variable was set and its old value before changing it; had_ tells unset
  // apart from set to an empty value, which qgetenv alone cannot.
  ScopedEnvironment(const char* name, const QString* value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    if (value) {
      // QFile::encodeName gives the bytes in the local file-name encoding.
      qputenv(name, QFile::encodeName(*value));
    } else {
      qunsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    if (had_) {
      qputenv(name_, old_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

// Each case prepares the path named folder inside a fresh base, then acquire runs; an empty reason
// means the lock must be taken.
TEST(SingleInstance, TakesTheLockOnlyInAFolderThatIsThisUsersAlone) {
  struct Case {
    const char* what;
    std::function<void(const QString& folder, const QString& base)> make;
    bool rootOnly;
    const char* reason;  // empty: the lock is taken
  };
  // The first case prepares nothing, so acquire must create the folder itself, and the success
  // branch checks it has mode 0700.
  const std::vector<Case> cases = {
      {"missing (made 0700)", [](const QString&, const QString&) {}, false, ""},
      {"own, 0700", [](const QString& f, const QString&) { ::mkdir(f.toUtf8(), 0700); }, false, ""},
      {"own, open to everyone",
       [](const QString& f, const QString&) {
         ::mkdir(f.toUtf8(), 0700);
         ::chmod(f.toUtf8(), 0777);
       },
       false, "is open to other users (mode 0777)"},
      {"own, readable by the group",
       [](const QString& f, const QString&) {
         ::mkdir(f.toUtf8(), 0700);
         ::chmod(f.toUtf8(), 0750);
       },
       false, "is open to other users (mode 0750)"},
      {"a symbolic link to an own 0700 folder",
       [](const QString& f, const QString& base) {
         // The link's target sits in the same temporary base, so it is removed with the base.
         const QString target = QDir(base).filePath("elsewhere");
         ::mkdir(target.toUtf8(), 0700);
         QFile::link(target, f);
       },
       false, "is a symbolic link"},
      {"a file", [](const QString& f, const QString&) { QFile(f).open(QIODevice::WriteOnly); },
       false, "is not a folder"},
      {"made first by another user",
       [](const QString& f, const QString&) {
         ::mkdir(f.toUtf8(), 0700);
         // Giving the folder to another owner needs privilege, so this case is marked root-only.
         EXPECT_EQ(::chown(f.toUtf8(), 65534, 65534), 0);
       },
       true, "belongs to another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    // Root-only cases are skipped unless the effective user is root.
    if (c.rootOnly && ::geteuid() != 0) continue;
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const QString folder = QDir(base.path()).filePath("instance");
    c.make(folder, base.path());
    SingleInstance instance(folder);
    const auto outcome = instance.acquire();
    // On success, lstat checks the folder itself rather than a link's target, and the mask 07777
    // keeps the permission and special bits, which must be exactly 0700.
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(outcome, SingleInstance::Outcome::acquired)
          << c.what << ": " << instance.failureReason().toStdString();
      struct stat info {};
      ASSERT_EQ(::lstat(folder.toUtf8(), &info), 0) << c.what;
      EXPECT_EQ(info.st_mode & 07777, 0700u) << c.what;
      EXPECT_TRUE(QFile::exists(QDir(folder).filePath("brenn.teskvpn.macos.zozorazudi.lock")))
          << c.what;
    } else {
      EXPECT_EQ(outcome, SingleInstance::Outcome::failed) << c.what;
      // The reason is the folder's path, a space, then the case's text, such as ".../instance is
      // open to other users (mode 0750)".
      EXPECT_EQ(instance.failureReason(), folder + " " + c.reason) << c.what;
      EXPECT_FALSE(QFile::exists(QDir(folder).filePath("brenn.teskvpn.macos.zozorazudi.lock")))
          << c.what << ": a lock was made in an unsafe folder";
    }
  }
}

// The second instance asks synchronously and the first answers from the event loop, so the second
// acquire is queued and spinUntil runs both sides.
TEST(SingleInstance, ASecondInstanceAsksTheFirstToRaiseItsWindow) {
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  SingleInstance first(folder.path());
  ASSERT_EQ(first.acquire(), SingleInstance::Outcome::acquired);
  int raises = 0;
  QObject::connect(&first, &SingleInstance::raiseRequested, [&raises] { ++raises; });

  // The second asks synchronously and the first answers from the event loop: spin it meanwhile.
  SingleInstance second(folder.path());
  // It starts as failed so the check fails if the queued acquire never ran.
  SingleInstance::Outcome outcome = SingleInstance::Outcome::failed;
  QMetaObject::invokeMethod(
      &second, [&] { outcome = second.acquire(); }, Qt::QueuedConnection);
  EXPECT_TRUE(spinUntil([&] { return raises == 1; }));
  EXPECT_EQ(outcome, SingleInstance::Outcome::alreadyRunning);
  // alreadyRunning is not a failure, so it leaves no reason.
  EXPECT_TRUE(second.failureReason().isEmpty());
}

TEST(SingleInstance, DefaultFolderIsTheRuntimeFolderOnlyWhenItIsThisUsersAlone) {
  QTemporaryDir temporary;
  ASSERT_TRUE(temporary.isValid());
  const QString runtime = QDir(temporary.path()).filePath("runtime");
  ASSERT_EQ(::mkdir(runtime.toUtf8(), 0700), 0);
  const QString tmp = temporary.path();
  // With TMPDIR pointed at the temporary folder, the fallback is predictable:
  // TMPDIR/brenn.teskvpn-<effective uid>.
  const QString fallback = QDir(tmp).filePath(QStringLiteral("brenn.teskvpn-%1").arg(::geteuid()));
  ScopedEnvironment tmpdir("TMPDIR", &tmp);
  {
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", &runtime);
    EXPECT_EQ(SingleInstance::defaultFolder(), runtime);
    ::chmod(runtime.toUtf8(), 0755);
    EXPECT_EQ(SingleInstance::defaultFolder(), fallback) << "a runtime folder others may enter";
  }
  {
    // With XDG_RUNTIME_DIR unset, only the fallback remains.
    ScopedEnvironment xdg("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(SingleInstance::defaultFolder(), fallback);
  }
}

}  // namespace
}  // namespace tesk::testing
