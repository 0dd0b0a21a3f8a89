#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "TeskPlatform/tunnel/SharedLibrary.hpp"
#include "TeskSupport/Log.hpp"

extern char** environ;

namespace tesk::platform {

namespace {

// libnftables and the libraries it pulls in (libnftnl, libxtables, libjansson, libgmp), and a
// transaction's batch and parser, are needed only for the moment of a connect or a disconnect:
// the helper process loads them and takes them along when it exits. The name is the ABI the
// header describes; the package depends on it.
constexpr const char* kLibrary = "libnftables.so.1";

// The library's calls this filter makes, resolved in one load.
struct Nftables {
  Nftables() {
    complete = library.resolve(newContext, "nft_ctx_new") &&
               library.resolve(freeContext, "nft_ctx_free") &&
               library.resolve(bufferOutput, "nft_ctx_buffer_output") &&
               library.resolve(bufferError, "nft_ctx_buffer_error") &&
               library.resolve(runCommand, "nft_run_cmd_from_buffer") &&
               library.resolve(errorBuffer, "nft_ctx_get_error_buffer");
  }

  SharedLibrary library{kLibrary};
  bool complete = false;
  decltype(&nft_ctx_new) newContext = nullptr;
  decltype(&nft_ctx_free) freeContext = nullptr;
  decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&nft_run_cmd_from_buffer) runCommand = nullptr;
  decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
};

// Runs `script` in a context made for one transaction. libnftables reports failures as text
// only; the kernel's reason appears in it as strerror's words. Returns 0 on success, else the
// errno found in the text (EPROTO when none matches).
int transact(const Nftables& nft, nft_ctx* context, const std::string& script) {
  if (nft.runCommand(context, script.c_str()) == 0) return 0;
  const std::string text = nft.errorBuffer(context);
  for (int candidate : {ENOENT, EPERM, EACCES, EOPNOTSUPP, ENOMEM, EBUSY, EEXIST, EINVAL}) {
    if (text.find(std::strerror(candidate)) != std::string::npos) return candidate;
  }
  return EPROTO;
}

// Loads the library and makes a context that buffers the library's output; the context is
// null when either fails, `error` then says why.
nft_ctx* openContext(const Nftables& nft, int& error) {
  error = nft.complete ? 0 : ELIBACC;
  nft_ctx* context = nft.complete ? nft.newContext(NFT_CTX_DEFAULT) : nullptr;
  if (!context) {
    if (!error) error = ENOMEM;
    return nullptr;
  }
  nft.bufferOutput(context);
  nft.bufferError(context);
  return context;
}

using Child = NftablesPacketFilter::Child;
using Outcome = NftablesPacketFilter::Outcome;

// Waits for the helper's end; its peak resident memory in KiB, -1 when unknown.
long reap(const Child& child, int& status) {
  ::close(child.socket);
  rusage usage{};
  pid_t reaped;
  do reaped = ::wait4(child.pid, &status, 0, &usage);
  while (reaped < 0 && errno == EINTR);
  return reaped == child.pid ? usage.ru_maxrss : -1;
}

// Ends a helper that has no transaction to run, or that took too long.
void abandon(const Child& child) {
  ::kill(child.pid, SIGKILL);
  int status = 0;
  reap(child, status);
}

std::string endOf(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// Reads the helper's one result within `timeoutMs`: true with `error` set, false when it sent
// none (`timedOut` then says whether it ran out of time or ended).
bool readResult(int fd, int timeoutMs, int& error, bool& timedOut) {
  pollfd ready{fd, POLLIN, 0};
  int polled;
  do polled = ::poll(&ready, 1, timeoutMs);
  while (polled < 0 && errno == EINTR);
  timedOut = polled == 0;
  if (polled <= 0) return false;
  ssize_t n;
  do n = ::read(fd, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  return n == sizeof error;
}

Log filterLog() {
  return Log("TeskVPN", "tunnel-network");
}

}  // namespace

void NftablesPacketFilter::runTransactionHelper() {
  Nftables nft;
  int error = 0;
  nft_ctx* context = openContext(nft, error);
  std::string script;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      script.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::_exit(1);
    }
  }
  if (script.empty()) ::_exit(0);
  if (context) error = transact(nft, context, script);
  ::_exit(::write(STDOUT_FILENO, &error, sizeof error) == sizeof error ? 0 : 1);
}

NftablesPacketFilter::NftablesPacketFilter(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

NftablesPacketFilter::~NftablesPacketFilter() {
  releasePrepared();
}

// posix_spawn execs in a child that shares this process's memory until the exec and runs only
// the descriptor and signal steps asked for here: nothing in between takes a lock another
// thread may hold.
std::optional<Child> NftablesPacketFilter::spawnChild() const {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // The helper's standard input and output are its end of the socket; nothing else of this
  // process (its clients' sockets, the tunnel device) stays open in it.
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // Stop signals end the helper as they would any process, whatever this one blocks or handles.
  sigset_t none;
  sigset_t defaults;
  ::sigemptyset(&none);
  ::sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaddset(&defaults, signal);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = executable_.string();
  std::string mode = helperMode;
  char* argv[] = {path.data(), mode.data(), nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    errno = error;
    return std::nullopt;
  }
  // Sends to a helper that never reads time out like its answer.
  const auto ms = timeout_.count();
  const timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return Child{pid, ends[0]};
}

// Hands `script` to the helper, waits for its result and reaps it.
Outcome NftablesPacketFilter::runInChild(const Child& child, const std::string& script) const {
  const auto started = std::chrono::steady_clock::now();
  const std::string timedOut = "the nftables process gave no answer within " +
                               std::to_string(timeout_.count()) + " ms and was killed";
  std::size_t sent = 0;
  while (sent < script.size()) {
    const ssize_t n =
        ::send(child.socket, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      abandon(child);
      return {ETIMEDOUT, timedOut};
    }
    // Its end of the socket is closed: it has ended, or is ended here.
    ::kill(child.pid, SIGKILL);
    int status = 0;
    reap(child, status);
    return {ECHILD, "the nftables process " + endOf(status) + " without an answer"};
  }
  ::shutdown(child.socket, SHUT_WR);
  int error = 0;
  bool late = false;
  const bool answered = readResult(child.socket, static_cast<int>(timeout_.count()), error, late);
  if (late) {
    abandon(child);
    return {ETIMEDOUT, timedOut};
  }
  int status = 0;
  const long peakKiB = reap(child, status);
  if (!answered) return {ECHILD, "the nftables process " + endOf(status) + " without an answer"};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  filterLog().debug("nftables transaction: errno ", error, " in ", ms,
                    " ms; its process's peak resident memory ", peakKiB, " KiB");
  return {error, {}};
}

void NftablesPacketFilter::prepare() {
  std::lock_guard lock(mutex_);
  if (!prepared_) prepared_ = spawnChild();
}

void NftablesPacketFilter::releasePrepared() {
  if (const auto child = takePrepared()) abandon(*child);
}

std::optional<Child> NftablesPacketFilter::takePrepared() {
  std::lock_guard lock(mutex_);
  return std::exchange(prepared_, std::nullopt);
}

std::optional<pid_t> NftablesPacketFilter::preparedChild() const {
  std::lock_guard lock(mutex_);
  if (!prepared_) return std::nullopt;
  return prepared_->pid;
}

// A fresh helper costs the transaction its start: the exec and faulting in the library's pages.
// A prepared one has done that already.
Outcome NftablesPacketFilter::run(const std::string& script) {
  // A prepared helper that ended without a result was most likely killed from outside while the
  // connect waited. The kernel applies a script all or not at all, and both scripts may run
  // twice, so the transaction then goes to a helper of its own.
  if (const auto prepared = takePrepared()) {
    Outcome outcome = runInChild(*prepared, script);
    if (outcome.error != ECHILD) return outcome;
    filterLog().notice("A prepared nftables process was lost (", outcome.helperFailure,
                       "); running the transaction in a new one");
  }
  const auto child = spawnChild();
  if (!child) {
    const int error = errno;
    return {error,
            std::string("the nftables process could not be started: ") + std::strerror(error)};
  }
  return runInChild(*child, script);
}

namespace {

[[noreturn]] void fail(const Outcome& outcome, const char* what) {
  std::string text = what;
  if (!outcome.helperFailure.empty()) text += " (" + outcome.helperFailure + ")";
  throw std::system_error(outcome.error, std::generic_category(), text);
}

}  // namespace

void NftablesPacketFilter::install(const LeakBlockingPolicy& policy) {
  if (const Outcome outcome = run(policy.script()); outcome.error) fail(outcome, "nftables table");
}

bool NftablesPacketFilter::remove() {
  const Outcome outcome = run(LeakBlockingPolicy::deleteScript());
  if (outcome.error == ENOENT) return false;
  if (outcome.error) fail(outcome, "nftables delete");
  return true;
}

}  // namespace tesk::platform
