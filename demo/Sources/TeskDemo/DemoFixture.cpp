#include "TeskDemo/DemoFixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "TeskSupport/Crypto.hpp"

extern char** environ;

namespace tesk::demo {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaximumOutput = 4096;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("demo fixture: " + what);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// KEY=VALUE lines; other lines are skipped.
std::map<std::string, std::string> readPairs(const std::string& text) {
  std::map<std::string, std::string> pairs;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    pairs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return pairs;
}

std::string required(const std::map<std::string, std::string>& pairs, const std::string& key) {
  const auto found = pairs.find(key);
  if (found == pairs.end() || found->second.empty()) fail("no " + key);
  return found->second;
}

// Closes a descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits until `fd` is readable (or its other end is gone) or `deadline` passes: false at the
// deadline or when it cannot be waited on.
bool readableBy(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Sets a spawn's attributes so that the command starts as from a shell: no signal blocked, the
// caller's ignored signals back to their defaults (a pipeline of the command's dies quietly of
// SIGPIPE), and a process group of its own, so that a command out of time goes with all it started.
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() {
    posix_spawnattr_init(&value);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&value, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&value, &all);
    posix_spawnattr_setpgroup(&value, 0);
    posix_spawnattr_setflags(
        &value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Runs `argv` with standard input from /dev/null and returns its standard output; fails when it
// cannot start, outlives `limit`, prints too much or exits other than with status 0. Whatever
// the command started and left running when it is out of time is ended with it.
std::string runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  Descriptor readEnd{fds[0]};
  Descriptor writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  SpawnAttributes attributes;
  const int spawned =
      ::posix_spawn(&pid, args[0], &actions, &attributes.value, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) fail("cannot run " + argv[0]);
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  std::string output;
  bool overflow = false;
  bool endOfOutput = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (readableBy(readEnd.fd, deadline)) {
    char buffer[1024];
    const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      endOfOutput = n == 0;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > kMaximumOutput) {
      overflow = true;
      break;
    }
  }

  // The command's exit, awaited on its pidfd and left unreaped: until it is reaped its id still
  // names its process group, so the group can be ended without a chance of hitting a stranger
  // that took the id.
  bool exited = false;
  if (endOfOutput) {
    Descriptor exitWatch{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
    if (exitWatch.fd >= 0) readableBy(exitWatch.fd, deadline);
    siginfo_t info{};
    exited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == pid;
  }
  // Out of time, or its output not wanted: the command goes with all it started (a child still
  // holding the output, say).
  if (!exited) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (overflow) fail(argv[0] + " printed too much");
  if (!exited) fail(argv[0] + " did not finish in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(argv[0] + " failed");
  return output;
}

}  // namespace

DemoOVServer DemoFixture::readServer(const fs::path& envFile) {
  const auto pairs = readPairs(readFile(envFile));
  DemoOVServer server;
  server.host = required(pairs, "FIXTURE_HOST");
  const std::string port = required(pairs, "FIXTURE_PORT");
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    fail("FIXTURE_PORT is not a port");
  }
  server.port = std::stoll(port);
  server.tlsServerName = required(pairs, "FIXTURE_TLS_SERVER_NAME");
  const fs::path folder = required(pairs, "FIXTURE_DIR");
  server.caPEM = readFile(folder / "ca.crt");
  server.tlsCryptV2ClientKeyPEM = readFile(folder / "tc2-client.key");
  return server;
}

bool DemoFixture::wellFormed(const DemoTicket& ticket) {
  if (ticket.ticket.size() != 43) return false;
  for (char c : ticket.ticket) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return ticket.sessionName == "tesktcp-" + crypto::sha256Hex(ticket.ticket).substr(0, 32);
}

FixtureTicketSource::FixtureTicketSource(fs::path script, std::string fixtureName,
                                         std::chrono::milliseconds limit)
    : script_(std::move(script)), fixtureName_(std::move(fixtureName)), limit_(limit) {}

DemoTicket FixtureTicketSource::issue() {
  const auto pairs =
      readPairs(runCommand({script_.string(), "ticket", "--name", fixtureName_}, limit_));
  DemoTicket ticket{required(pairs, "FIXTURE_TICKET"), required(pairs, "FIXTURE_SESSION_NAME")};
  if (!DemoFixture::wellFormed(ticket)) fail("the fixture printed a ticket of another form");
  return ticket;
}

}  // namespace tesk::demo
