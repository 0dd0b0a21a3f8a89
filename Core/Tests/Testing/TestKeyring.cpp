/*
 * Reruns the test executable, narrowed by a gtest filter, as a child process with a bare
 * environment and fresh home, data, config, cache and runtime folders under a temporary root, then
 * collects its combined output and its exit status. Depending on the session kind, the child runs
 * with a session bus address where nothing listens, or under dbus-run-session with a keyring
 * daemon that the shell script starts locked or unlocked. The child learns that it is the rerun,
 * and where its root is, from two environment variables that the parent sets and the query
 * functions read.
 */
#include "Testing/TestKeyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tesk::testing {

namespace {

constexpr const char* kInsideVariable = "TESK_TEST_KEYRING";
constexpr const char* kRootVariable = "TESK_TEST_KEYRING_ROOT";

// Starts the keyring daemon in the foreground (so this script owns its process and ends it),
// waits until it owns the Secret Service name, runs the test, then stops the daemon. The
// password "pass" unlocks (and on first use creates) the login keyring.
constexpr const char* kSessionScript = R"sh(
mode=$1; shift
if [ "$mode" = unlocked ]; then
  printf %s pass | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
else
  gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
fi
keyring=$!
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true'; do
  i=$((i + 1))
  if [ $i -ge 200 ]; then echo "the keyring daemon did not start" >&2; kill $keyring; exit 97; fi
  sleep 0.05
done
"$@"
status=$?
kill $keyring 2>/dev/null
wait $keyring 2>/dev/null
exit $status
)sh";

bool executable(const char* path) {
  return ::access(path, X_OK) == 0;
}

std::string selfPath() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find the test executable");
  return path.string();
}

}  // namespace

bool insidePrivateKeyringSession() {
  return std::getenv(kInsideVariable) != nullptr;
}

std::string privateKeyringRoot() {
  const char* root = std::getenv(kRootVariable);
  // Empty outside a private session.
  return root ? root : "";
}

bool keyringToolsAvailable() {
  // Checks the same fixed paths the launch uses, so a test can skip instead of failing at exec.
  return executable("/usr/bin/dbus-run-session") && executable("/usr/bin/gnome-keyring-daemon") &&
         executable("/usr/bin/dbus-send") && executable("/usr/bin/timeout");
}

KeyringRun runInPrivateKeyringSession(const std::string& gtestFilter, KeyringSession kind,
                                      std::chrono::seconds limit) {
  std::string rootTemplate = (std::filesystem::temp_directory_path() / "tesk-keyring-XXXXXX");
  // mkdtemp fills in the XXXXXX in place, which is why the template is a mutable string.
  if (!::mkdtemp(rootTemplate.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path root = rootTemplate;
  for (const char* sub : {"home", "data", "config", "cache", "runtime"}) {
    std::filesystem::create_directory(root / sub);
  }
  ::chmod((root / "runtime").c_str(), 0700);

  // A clean environment: nothing of the caller's desktop session leaks in.
  std::vector<std::string> env = {
      std::string(kInsideVariable) + "=1",
      std::string(kRootVariable) + "=" + root.string(),
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "LANG=C.UTF-8",
  };
  // The sanitizer settings are the only variables carried over from the caller.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep)) env.push_back(std::string(keep) + "=" + value);
  }
  const std::string self = selfPath();
  const std::string filter = "--gtest_filter=" + gtestFilter;
  const std::string seconds = std::to_string(limit.count());
  std::vector<std::string> args;
  if (kind == KeyringSession::noBus) {
    // The bus address names a socket in the root that is never created, so every session bus
    // connection fails.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    // timeout ends the run after `limit` seconds and kills it 5 seconds later if it is still
    // alive; a run that goes over time exits with timeout's own status.
    args = {"/usr/bin/timeout", "-k", "5", seconds, self, filter};
  } else {
    // After -c, the next word becomes the script's $0 and the mode its $1, and the executable with
    // its filter becomes the "$@" the script runs.
    args = {"/usr/bin/timeout",
            "-k",
            "5",
            seconds,
            "/usr/bin/dbus-run-session",
            "--",
            "/bin/sh",
            "-c",
            kSessionScript,
            "sh",
            kind == KeyringSession::unlocked ? "unlocked" : "locked",
            self,
            filter};
  }

  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the child program; the copies that dup2
  // makes on standard output and standard error don't carry the flag, so only they survive exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // argv and envp are built before fork, so the child only calls dup2, chdir, execve and _exit.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string workDir = (root / "home").string();

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    // 126 and 127 follow the shell's codes for a command that could not run and one that was not
    // found.
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  KeyringRun run;
  char buffer[4096];
  for (;;) {
    // Reading ends at EOF, once the child and everything it started have closed the write end; the
    // parent's own copy is closed beforehand, or EOF would never come.
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  // The empty body retries waitpid after an interruption.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal maps to 128 plus the signal's number, so SIGKILL (9) gives 137.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::error_code ignored;
  // Removal errors are ignored so that the result is still returned.
  std::filesystem::remove_all(root, ignored);
  return run;
}

}  // namespace tesk::testing
