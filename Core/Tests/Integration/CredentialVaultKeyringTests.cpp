// The credential vault on the real session keyring (gnome-keyring's Secret Service), each test
// in a private desktop session of its own.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskPlatform/secrets/LibsecretStore.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/TestKeyring.hpp"

namespace tesk {
namespace {

using testing::KeyringSession;
using testing::runAsync;

// Service attribute under which the vault stores its items; DeviceIDIsCreatedOnceAndKept shows
// that another service name gets a separate item.
constexpr const char* kService = "test.keyring.vault";

// Each test gets one io_context, one LibsecretStore and one vault over that store, plus a log
// capture whose lines TearDown scans for passwords.
class CredentialVaultKeyringTest : public ::testing::Test {
 protected:
  template <class F>
  auto run(F fn) {
    // Drives the coroutine on io with a 30-second limit and returns its result; failureOf relies
    // on it passing a thrown VaultFailure on to the caller.
    return runAsync(io, std::move(fn), std::chrono::seconds(30));
  }

  template <class F>
  std::optional<VaultFailure::Kind> failureOf(F fn) {
    try {
      run(std::move(fn));
    } catch (const VaultFailure& failure) {
      return failure.kind();
    }
    return std::nullopt;
  }

  // Takes the vault as a parameter so tests can query a second vault or a vault with another
  // service name, not only the fixture's own.
  std::string deviceID(CredentialVault& vault) {
    return run([&]() -> Async<std::string> { co_return co_await vault.deviceID(); });
  }
  bool consent() {
    return run([&]() -> Async<bool> { co_return co_await vault.automaticLoginEnabled(); });
  }

  // Output of a shell command run inside the session (the keyring's own client tools).
  static std::string shell(const std::string& command) {
    std::string output;
    // popen runs the command through the shell with this process's environment; only stdout is
    // captured, and if popen fails the result is an empty string.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      // Reads in 256-byte chunks until fread returns 0 at the end of the output.
      std::size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
      ::pclose(pipe);
    }
    return output;
  }

  // Regular files anywhere under the session's private root (HOME, the XDG folders and the
  // working directory all lie there).
  static std::vector<std::string> filesUnderRoot() {
    std::vector<std::string> files;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(testing::privateKeyringRoot())) {
      // Anything that is not a directory counts, so links or sockets appear too; the noBus test
      // expects this list to be empty.
      if (!entry.is_directory()) files.push_back(entry.path().string());
    }
    return files;
  }

  // After each test, every captured log message is scanned for the passwords these tests save, so
  // no vault operation may log a password.
  void TearDown() override {
    // The sink appends under the same mutex, so the scan takes it as well.
    std::lock_guard lock(linesMutex);
    for (const auto& line : lines) {
      for (const char* secret : {"secret-password", "비밀", "second", "third"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a log line shows a password";
      }
    }
  }

  // The mutex and the vector are declared before the sink whose callback uses them. They are
  // therefore built before the sink and destroyed after it.
  std::mutex linesMutex;
  std::vector<std::string> lines;
  LogCaptureSink sink{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex);
    lines.push_back(line.message);
  }};
  asio::io_context io;
  std::shared_ptr<platform::LibsecretStore> store = std::make_shared<platform::LibsecretStore>();
  // Declared after store because it is built from store's pointer; members initialise in
  // declaration order, so with the order swapped the vault would get an empty pointer.
  CredentialVault vault{store, std::string(kService), AppleClientPlatform::macOS};
};

// The device ID is made on the first request and then read back, by a fresh vault and by the
// keyring's own command-line tool.
TEST_F(CredentialVaultKeyringTest, DeviceIDIsCreatedOnceAndKept) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  const std::string first = deviceID(vault);
  // 42 characters: the 6-character "macos:" prefix followed by 36 more.
  ASSERT_EQ(first.size(), 42u) << first;
  // rfind at position 0 checks that the string starts with the prefix.
  EXPECT_EQ(first.rfind("macos:", 0), 0u);
  CredentialVault second(std::make_shared<platform::LibsecretStore>(), std::string(kService),
                         AppleClientPlatform::macOS);
  // A second vault over a new store finds the same ID, so the ID lives in the keyring and not in
  // the vault object.
  EXPECT_EQ(deviceID(second), first);
  // Found by the keyring's own tool under the two attributes.
  EXPECT_EQ(shell(std::string("secret-tool lookup service ") + kService + " account device-id"),
            first);
  // Another service name is another item.
  CredentialVault other(store, std::string("test.keyring.other"), AppleClientPlatform::macOS);
  EXPECT_NE(deviceID(other), first);
}

// An ID stored with another platform's prefix is reported as invalidData on every read and is left
// as it was.
TEST_F(CredentialVaultKeyringTest, MalformedDeviceIDIsNeverReplaced) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  const std::string bad = "ios:e621e1f8-c36c-495a-93fc-0c247a3e6e5f";
  store->write(kService, "device-id", crypto::bytesOf(bad));
  // Two tries: if the first failure had replaced the item, the second call would return a new ID
  // instead of failing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.deviceID(); }),
              VaultFailure::Kind::invalidData);
  }
  auto stored = store->read(kService, "device-id");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->view(), bad);
}

// Consent reads true only when the stored item is exactly the single byte 1; an absent item, an
// empty one, a zero, two ones or a 2 all read false.
TEST_F(CredentialVaultKeyringTest, OnlyTheByteOneMeansConsent) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  EXPECT_FALSE(consent());
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("\x01", 1), true},      {std::string("\x00", 1), false},
      {std::string("\x01\x01", 2), false}, {std::string(), false},
      {std::string("\x02", 1), false},
  };
  for (const auto& [bytes, expected] : cases) {
    // Written straight to the store, bypassing the vault's own writer, so the reader is tested
    // against raw bytes.
    store->write(kService, "automatic-login-consent", crypto::bytesOf(bytes));
    EXPECT_EQ(consent(), expected) << bytes.size() << " bytes";
  }
  // The vault's own writer must produce the one value the reader accepts.
  run([&]() -> Async<void> { co_await vault.setAutomaticLoginEnabled(true); });
  EXPECT_TRUE(consent());
}

TEST_F(CredentialVaultKeyringTest, SavedLoginRoundTripsAndClearKeepsTheDeviceID) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  const std::string id = deviceID(vault);
  run([&]() -> Async<void> {
    // This password contains text the TearDown scan looks for; the next save overwrites it, so
    // only the scan checks it.
    MemberCredentials credentials{"member", "비밀 \"pass\""};
    co_await vault.saveLogin(credentials, true);
  });
  run([&]() -> Async<void> {
    MemberCredentials credentials{"member", "second"};
    co_await vault.saveLogin(credentials, true);
  });
  run([&]() -> Async<void> { co_await vault.setAutomaticLoginEnabled(true); });
  // After two saves the read returns the later credentials.
  EXPECT_EQ(run([&]() -> Async<std::optional<MemberCredentials>> {
              co_return co_await vault.savedLogin();
            }),
            (MemberCredentials{"member", "second"}));
  // Saving over a login replaced it: one item only.
  EXPECT_TRUE(store->remove(kService, "saved-login"));
  EXPECT_FALSE(store->remove(kService, "saved-login"));

  run([&]() -> Async<void> {
    MemberCredentials credentials{"member", "third"};
    co_await vault.saveLogin(credentials, true);
  });
  // clearLogin drops both the saved login and the consent, while the device ID stays, as the three
  // checks after it show.
  run([&]() -> Async<void> { co_await vault.clearLogin(); });
  EXPECT_FALSE(run(
      [&]() -> Async<std::optional<MemberCredentials>> { co_return co_await vault.savedLogin(); }));
  EXPECT_FALSE(consent());
  EXPECT_EQ(deviceID(vault), id);
}

// After the login collection is locked over D-Bus, reads and writes fail as unavailable rather
// than waiting on an unlock prompt.
TEST_F(CredentialVaultKeyringTest, LockedKeyringIsUnavailableWithoutPrompting) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  // An ID is made first so that the collection exists and holds an item before it is locked.
  const std::string id = deviceID(vault);
  // Output and errors are discarded; only the effect of the lock matters.
  shell(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock "
      "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null 2>&1");
  EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.deviceID(); }),
            VaultFailure::Kind::unavailable);
  EXPECT_EQ(failureOf([&]() -> Async<void> {
              MemberCredentials credentials{"u", "p"};
              co_await vault.saveLogin(credentials, true);
            }),
            VaultFailure::Kind::unavailable);
  EXPECT_EQ(failureOf([&]() -> Async<void> { co_await vault.clearLogin(); }),
            VaultFailure::Kind::unavailable);
  EXPECT_FALSE(id.empty());
}

// Works at the store level below the vault: items are told apart by both service and account, and
// values are raw bytes.
TEST_F(CredentialVaultKeyringTest, StoreKeepsArbitraryBytesApartByServiceAndAccount) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::unlocked);
  std::string every;
  // Every byte value from 0 to 255, including zero, so the store must keep binary data and not
  // stop at a NUL.
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<char>(i));
  store->write("svc.a", "item", crypto::bytesOf(every));
  store->write("svc.b", "item", crypto::bytesOf(std::string("b")));
  // An empty value is stored as an item that exists but is empty, which read reports differently
  // from a missing item.
  store->write("svc.a", "other", crypto::bytesOf(std::string()));
  auto a = store->read("svc.a", "item");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->view(), every);
  EXPECT_EQ(store->read("svc.b", "item")->view(), "b");
  auto empty = store->read("svc.a", "other");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A service that was never written reads as absent.
  EXPECT_FALSE(store->read("svc.c", "item"));
  // Removing one item leaves the item with the same account under another service untouched.
  EXPECT_TRUE(store->remove("svc.a", "item"));
  EXPECT_FALSE(store->read("svc.a", "item"));
  EXPECT_EQ(store->read("svc.b", "item")->view(), "b");
}

// Every operation of the vault, each expected to fail as unavailable.
std::vector<std::function<Async<void>()>> everyOperation(CredentialVault& vault) {
  // The lambdas capture the vault by reference, so they must not outlive it.
  return {
      [&]() -> Async<void> { co_await vault.deviceID(); },
      [&]() -> Async<void> { co_await vault.savedLogin(); },
      [&]() -> Async<void> {
        MemberCredentials credentials{"member", "secret-password"};
        co_await vault.saveLogin(credentials, true);
      },
      [&]() -> Async<void> { co_await vault.clearLogin(); },
      [&]() -> Async<void> { co_await vault.automaticLoginEnabled(); },
      [&]() -> Async<void> { co_await vault.setAutomaticLoginEnabled(true); },
  };
}

// With no session bus, every operation fails as unavailable, and no file may appear under the
// session's root.
TEST_F(CredentialVaultKeyringTest, WithoutASessionBusEveryOperationIsUnavailableAndNoFileAppears) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::noBus);
  const auto operations = everyOperation(vault);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(failureOf(operations[i]), VaultFailure::Kind::unavailable) << "operation " << i;
  }
  EXPECT_EQ(filesUnderRoot(), std::vector<std::string>{});
}

// A bus without an unlocked keyring; the session may create files of its own here, so the check
// reads their content rather than requiring none.
TEST_F(CredentialVaultKeyringTest, WithoutAnUnlockedKeyringEveryOperationIsUnavailable) {
  TESK_RUN_IN_PRIVATE_KEYRING(KeyringSession::noKeyring);
  const auto operations = everyOperation(vault);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    EXPECT_EQ(failureOf(operations[i]), VaultFailure::Kind::unavailable) << "operation " << i;
  }
  // The vault itself wrote nothing: no file under the root holds the password.
  for (const auto& file : filesUnderRoot()) {
    // filesUnderRoot also lists non-directory entries such as sockets, so only regular files are
    // opened and read.
    if (!std::filesystem::is_regular_file(file)) continue;
    std::ifstream in(file, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("secret-password"), std::string::npos) << file;
  }
}

}  // namespace
}  // namespace tesk
