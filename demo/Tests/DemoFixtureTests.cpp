// The demo's link to scripts/ovpn-fixture: tickets only as the fixture issues them, and, as root
// against a real fixture, admissions whose material and tickets its OpenVPN server accepts.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskCore/membership/CredentialVault.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/membership/OfficialNoticeService.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskDemo/DemoCertificates.hpp"
#include "TeskDemo/DemoFixture.hpp"
#include "TeskDemo/DemoMembershipAPI.hpp"
#include "TeskDemo/DemoMembershipService.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Crypto.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/InMemorySecretStore.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "Testing/OVFixtureScript.hpp"

namespace tesk::demo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::runShell;
using testing::shellQuote;

// Reads the whole file in binary mode, so the bytes come back exactly as stored, with no newline
// translation.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before the
// mode is set; scripts get their execute bit only from `mode`.
void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

// A fresh directory under /tmp with a unique name, removed together with everything in it when the
// object goes out of scope.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array rather
    // than a string literal.
    char pattern[] = "/tmp/demo-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Each case stands in for the fixture script, and issue() must refuse it with std::runtime_error.
// The 5 s check also covers the sleeping script: the 300 ms bound given to the source has to cut
// it short.
TEST(DemoFixtureTicketSource, RefusesWhatTheFixtureDidNotIssueInFull) {
  TemporaryFolder folder;
  const std::string good = std::string(43, 'A');
  // The prefix and 32 characters have the right form but are not taken from the ticket's SHA-256,
  // so only the derivation check can refuse this case.
  const std::string goodSession = "tesktcp-" + std::string("a") + std::string(31, '0');
  struct Case {
    const char* what;
    std::string script;
  };
  const Case cases[] = {
      {"the command fails", "echo FIXTURE_TICKET=" + good + "; exit 1"},
      {"a session name not derived from the ticket",
       "echo FIXTURE_TICKET=" + good + "; echo FIXTURE_SESSION_NAME=" + goodSession},
      {"no session name", "echo FIXTURE_TICKET=" + good},
      {"a ticket of 42 characters", "echo FIXTURE_TICKET=" + std::string(42, 'A')},
      {"a command that does not finish", "exec sleep 30"},
  };
  // Every case rewrites the same script path, so each source runs only the current case's
  // commands.
  for (const auto& c : cases) {
    const fs::path script = folder.path() / "fixture";
    writeFile(script, "#!/bin/sh\n" + c.script + "\n", fs::perms::owner_all);
    FixtureTicketSource source(script, "demo", 300ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(source.issue(), std::runtime_error) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.what;
  }
}

// Whether the process `pid` is gone (or a zombie) within `bound`: waits on its pidfd.
bool goneWithin(pid_t pid, std::chrono::milliseconds bound) {
  // If no pidfd can be opened, ESRCH means the process has already been reaped and counts as gone;
  // any other error counts as still running.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd entry{fd, POLLIN, 0};
  // The pidfd becomes readable once the process exits, so a return of 1 means it ended; 0 means
  // `bound` ran out first.
  const int ready = ::poll(&entry, 1, static_cast<int>(bound.count()));
  ::close(fd);
  return ready == 1;
}

// The API runs the fixture with SIGINT and SIGTERM blocked and SIGPIPE ignored in every thread;
// the script must not inherit that (a pipeline of its killed by SIGPIPE then reports write
// errors instead of ending quietly), and what it starts must not outlive its time.
TEST(DemoFixtureTicketSource, RunsTheFixtureAsFromAShellAndEndsAllItStartedWhenOutOfTime) {
  TemporaryFolder folder;
  const fs::path script = folder.path() / "fixture";
  const std::string ticket(43, 'B');
  // The session name the source accepts: "tesktcp-" plus the first 32 hex characters of the
  // ticket's SHA-256.
  const std::string session = "tesktcp-" + crypto::sha256Hex(ticket).substr(0, 32);
  // If the script sees any of those signals blocked or ignored, it exits 1 before printing the
  // ticket lines, so issue() throws.
  writeFile(script,
            "#!/bin/sh\n"
            "for f in SigBlk SigIgn; do\n"
            "  v=$(sed -n \"s/^$f:[[:space:]]*//p\" /proc/$$/status)\n"
            "  [ $((0x$v & 0x5002)) -eq 0 ] || exit 1\n"  // SIGINT, SIGPIPE, SIGTERM
            "done\n"
            "echo FIXTURE_TICKET=" +
                ticket + "\necho FIXTURE_SESSION_NAME=" + session + "\n",
            fs::perms::owner_all);
  sigset_t stopSignals;
  sigset_t before;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This recreates the API's signal state in the calling thread, so the script passes only if the
  // source resets it for the child.
  pthread_sigmask(SIG_BLOCK, &stopSignals, &before);
  const auto pipeBefore = ::signal(SIGPIPE, SIG_IGN);
  std::optional<DemoTicket> issued;
  try {
    issued = FixtureTicketSource(script, "demo", 20s).issue();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ::signal(SIGPIPE, pipeBefore);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(issued) << "the script saw blocked or ignored signals";
  EXPECT_EQ(issued->ticket, ticket);

  // A command that leaves a child holding its output and exits: out of time, the child goes too.
  const fs::path childFile = folder.path() / "child";
  // The script backgrounds a sleep, records its pid and exits 0 without any ticket lines; the
  // sleep still holds the output open, so issuing runs into the 300 ms limit.
  writeFile(script,
            "#!/bin/sh\nsleep 30 &\necho $! >" + shellQuote(childFile.string()) + "\nexit 0\n",
            fs::perms::owner_all);
  EXPECT_THROW(FixtureTicketSource(script, "demo", 300ms).issue(), std::runtime_error);
  // The pid file is written before the script exits, so it is already there when issue() has
  // thrown.
  const pid_t child = static_cast<pid_t>(std::stol(readFile(childFile)));
  const bool gone = goneWithin(child, 10s);
  // A surviving sleep is killed here so the test run does not leave it behind.
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone) << "the command's child outlived the command's time";
}

// SetUp skips when prerequisites are missing, brings up a fixture named after this process with a
// 120 s ttl, and collects its FIXTURE_ variables in env_. TearDown brings it down only if it came
// up.
class DemoFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto reason = testing::ovFixtureUnavailableReason())
      TESK_PREREQUISITE_MISSING() << *reason;
    name_ = "dm" + std::to_string(::getpid() % 100000);
    std::string out;
    up_ = testing::ovFixtureUp(TESK_OVPN_FIXTURE, name_, 120, env_, out);
    ASSERT_TRUE(up_) << out;
    ASSERT_FALSE(env_["FIXTURE_DIR"].empty()) << out;
  }

  void TearDown() override {
    if (up_) testing::ovFixtureDown(TESK_OVPN_FIXTURE, name_);
  }

  // Whether the fixture server's own auth script accepts `sessionName` with `ticket`.
  bool serverAccepts(const std::string& sessionName, const std::string& ticket) {
    // Writes the session name and ticket as two lines to a file readable only by its owner, then
    // passes it to the fixture's auth.sh.
    const fs::path credentials = fs::path(env_["FIXTURE_DIR"]) / "tmp" / "demo-credentials";
    writeFile(credentials, sessionName + "\n" + ticket + "\n",
              fs::perms::owner_read | fs::perms::owner_write);
    int status = 0;
    runShell(shellQuote(env_["FIXTURE_DIR"] + "/auth.sh") + " " + shellQuote(credentials.string()),
             status);
    fs::remove(credentials);
    // Only a normal exit with status 0 counts as accepted; death by a signal counts as a refusal.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::string name_;
  bool up_ = false;
  std::map<std::string, std::string> env_;
};

TEST_F(DemoFixtureTest, AdmissionsCarryTheFixturesMaterialAndTicketsItsServerAccepts) {
  const fs::path dir = env_["FIXTURE_DIR"];
  // The server details come from fixture.env, and each is checked against what "up" printed.
  DemoOVServer server = DemoFixture::readServer(dir / "fixture.env");
  EXPECT_EQ(server.host, env_["FIXTURE_HOST"]);
  EXPECT_EQ(std::to_string(server.port), env_["FIXTURE_PORT"]);
  EXPECT_EQ(server.tlsServerName, env_["FIXTURE_TLS_SERVER_NAME"]);
  const std::string ca = readFile(dir / "ca.crt");
  const std::string key = readFile(dir / "tc2-client.key");
  EXPECT_EQ(server.caPEM, ca);

  // This source runs the real fixture script under name_, so every ticket comes from the fixture
  // that is running.
  auto tickets = std::make_shared<FixtureTicketSource>(TESK_OVPN_FIXTURE, name_);
  auto demo = std::make_shared<DemoMembershipService>(
      DemoMembershipService::Account{"demo", "fixture-pw"}, server, tickets);
  const DemoCertificates certificates = DemoCertificates::make("127.0.0.1");
  DemoMembershipAPI api(demo, certificates, {});

  asio::io_context io;
  // The HTTP client trusts only the demo CA, which signed the API's certificate for 127.0.0.1.
  auto client = std::make_shared<platform::CurlHttpClient>(
      platform::CurlHttpClient::Options{certificates.caPEM});
  auto transport = std::make_shared<MemberHTTPTransport>(api.baseURL(), client);
  auto vault = std::make_shared<CredentialVault>(std::make_shared<testing::InMemorySecretStore>(),
                                                 std::string("demo.fixture.test"),
                                                 AppleClientPlatform::macOS);
  auto member = OVMemberService::make(
      {}, transport, vault, AppleClientPlatform::macOS, OVTrustPolicy::centralHTTPS,
      AppleOVCapabilities::registrationNodeIDs(),
      std::make_shared<OfficialNoticeService>(api.baseURL(), client), SystemClock::shared());

  std::vector<OVMaterial> materials;
  // Logs in, then allocates and admits twice within 30 s; each lease is consumed once to get its
  // material.
  testing::runAsync(
      io,
      [&]() -> Async<void> {
        co_await member->login("demo", "fixture-pw", false);
        for (int i = 0; i < 2; ++i) {
          const auto target =
              co_await member->allocate({}, SystemClock::shared().now() + 30, false);
          // An empty allocation is turned into an exception so that runAsync fails the test
          // instead of dereferencing it.
          if (!target) throw std::runtime_error("no allocation");
          const auto lease = co_await member->admission(*target);
          materials.push_back(lease->consume(SystemClock::shared().now()));
        }
      },
      30s);
  ASSERT_EQ(materials.size(), 2u);
  // Each admission asks the fixture for a ticket of its own, so the two must differ.
  EXPECT_NE(materials[0].ticket, materials[1].ticket);
  for (const auto& material : materials) {
    EXPECT_TRUE(serverAccepts(material.sessionName, material.ticket));
    EXPECT_NE(material.profile.find("remote " + server.host + " " + env_["FIXTURE_PORT"] + "\n"),
              std::string::npos);
    // The client normalises the blocks; their base64 bodies reach the profile unchanged.
    EXPECT_NE(material.profile.find(ca.substr(0, ca.size() - 1)), std::string::npos);
    // Dropping the file's last character (its final newline) keeps the match from depending on how
    // the profile ends the block.
    EXPECT_NE(material.profile.find(key.substr(0, key.size() - 1)), std::string::npos);
  }
  // A ticket of the right form that the fixture never issued is refused: the check is real.
  std::string forged = materials[0].ticket;
  // Flipping the first character between 'A' and 'B' keeps the ticket's length and alphabet. The
  // session name is recomputed from the forged ticket, so a refusal can only come from the ticket
  // never having been issued.
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(serverAccepts("tesktcp-" + crypto::sha256Hex(forged).substr(0, 32), forged));
}

}  // namespace
}  // namespace tesk::demo
