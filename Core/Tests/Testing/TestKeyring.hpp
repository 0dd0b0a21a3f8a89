#pragma once
// Runs a test inside a private desktop session with its own keyring, so keyring tests never
// touch the user's keyring and clean up after themselves.

#include "Testing/MissingPrerequisite.hpp"

#include <chrono>
#include <string>

namespace tesk::testing {

enum class KeyringSession {
  unlocked,   // a private session bus with gnome-keyring's Secret Service, login keyring unlocked
  noKeyring,  // a private session bus whose Secret Service has no unlocked default keyring
  noBus,      // no session bus at all (the address names a socket that does not exist)
};

struct KeyringRun {
  int exitCode = -1;   // the test process's exit status; 128 + signal when it was killed
  std::string output;  // its standard output and error, for the failure message
};

// True inside the re-executed test process.
bool insidePrivateKeyringSession();
// The private root folder of this session (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME
// and the working directory all lie inside it); empty outside one.
std::string privateKeyringRoot();
// Whether dbus-run-session and gnome-keyring-daemon are installed.
bool keyringToolsAvailable();

// Runs this test executable again with `--gtest_filter=<gtestFilter>` in a fresh session of the
// given kind, with a fresh temporary root, and waits for it (killed after `limit`). The session,
// its keyring daemon and the root folder are gone when this returns. The limit is a patience:
// a run that passed its test in 38 s beside eight busy loops was killed at 60 s on its way out;
// 150 s stays below the 180 s after which ctest stops the calling test, so its output is shown.
KeyringRun runInPrivateKeyringSession(const std::string& gtestFilter, KeyringSession kind,
                                      std::chrono::seconds limit = std::chrono::seconds(150));

}  // namespace tesk::testing

// Put first in a test body: outside a private session it runs this very test again inside one
// of the given kind, checks that it passed and returns; inside, the rest of the body runs.
#define TESK_RUN_IN_PRIVATE_KEYRING(kind)                                                    \
  do {                                                                                       \
    if (!::tesk::testing::insidePrivateKeyringSession()) {                                   \
      if (!::tesk::testing::keyringToolsAvailable())                                         \
        TESK_PREREQUISITE_MISSING() << "needs dbus-run-session and gnome-keyring-daemon";    \
      const auto* info_ = ::testing::UnitTest::GetInstance()->current_test_info();           \
      const auto run_ = ::tesk::testing::runInPrivateKeyringSession(                         \
          std::string(info_->test_suite_name()) + "." + info_->name(), kind);                \
      EXPECT_EQ(run_.exitCode, 0) << run_.output;                                            \
      EXPECT_NE(run_.output.find("[  PASSED  ] 1 test."), std::string::npos) << run_.output; \
      return;                                                                                \
    }                                                                                        \
  } while (false)
