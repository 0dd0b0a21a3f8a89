#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "TeskPlatform/process/ChildReaper.hpp"
#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/NftablesTableQuery.hpp"
#include "TeskPlatform/tunnel/NftablesTransaction.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk::platform {

namespace {

using Child = NftablesPacketFilter::Child;
using Outcome = NftablesPacketFilter::Outcome;
using Clock = std::chrono::steady_clock;

// Ends the helper by `deadline` (killed then; at once when it has passed) and reaps it, then
// closes this process's end of its socket.
ChildEnd finish(const Child& child, Clock::time_point deadline) {
  const ChildEnd end = reapChildBy(child.pid, deadline);
  ::close(child.socket);
  return end;
}

// Ends a helper that has no transaction to run, or that took too long.
void abandon(const Child& child) {
  finish(child, Clock::now());
}

std::string endOf(const ChildEnd& end) {
  if (!end.reaped) return "could not be ended";
  const int status = end.status;
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready, 0 time is up, -1 error.
int waitUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    pollfd ready{fd, events, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    return polled;
  }
}

enum class Sent { all, late, closed };

// Sends `request` whole before `deadline`, however slowly the helper reads it.
Sent sendBefore(int fd, const std::string& request, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int ready = waitUntil(fd, POLLOUT, deadline);
      if (ready == 0) return Sent::late;
      if (ready < 0) return Sent::closed;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return Sent::closed;  // its end of the socket is closed: it has ended, or is ended here
    }
  }
  return Sent::all;
}

// Reads the helper's one answer before `deadline`: true with `answer` set, false when it sent
// none (`timedOut` then says whether time ran out or it ended).
bool readAnswer(int fd, Clock::time_point deadline, NftablesTransaction::Answer& answer,
                bool& timedOut) {
  const int ready = waitUntil(fd, POLLIN, deadline);
  timedOut = ready == 0;
  if (ready <= 0) return false;
  ssize_t n;
  do n = ::recv(fd, &answer, sizeof answer, MSG_WAITALL);
  while (n < 0 && errno == EINTR);
  return n == sizeof answer;
}

Log filterLog() {
  return Log("TeskVPN", "tunnel-network");
}

void noteForeign(const char* what) {
  filterLog().notice("nftables table inet ", LeakBlockingPolicy::tableName,
                     " lacks our mark (comment \"", LeakBlockingPolicy::tableMark,
                     "\"): another program's, left alone at ", what);
}

}  // namespace

std::filesystem::path NftablesPacketFilter::defaultHelper() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / helperExecutableName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "/proc/self/exe";
}

NftablesPacketFilter::NftablesPacketFilter(std::filesystem::path executable)
    : executable_(executable.empty() ? defaultHelper() : std::move(executable)) {}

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
  // The helper's standard input and output are its end of the socket; it says all it has to
  // say in its answer, so its standard error is /dev/null. Nothing else of this process (its
  // clients' sockets, the tunnel device, its journal) stays open in it.
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
  // An empty environment: what this process was started with (systemd's NOTIFY_SOCKET and
  // LISTEN_*, a test's variables) is none of the helper's business.
  char* environment[] = {nullptr};
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environment);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  if (error != 0) {
    ::close(ends[0]);
    errno = error;
    return std::nullopt;
  }
  return Child{pid, ends[0]};
}

// Hands `request` to the helper, waits for its answer and reaps it; the time-out covers both.
Outcome NftablesPacketFilter::runInChild(const Child& child, const std::string& request) const {
  const auto started = Clock::now();
  const auto deadline = started + timeout_;
  const std::string timedOut = "the nftables process gave no answer within " +
                               std::to_string(timeout_.count()) + " ms and was killed";
  switch (sendBefore(child.socket, request, deadline)) {
    case Sent::all:
      break;
    case Sent::late:
      abandon(child);
      return {ETIMEDOUT, timedOut};
    case Sent::closed:
      return {ECHILD,
              "the nftables process " + endOf(finish(child, Clock::now())) + " without an answer"};
  }
  ::shutdown(child.socket, SHUT_WR);
  NftablesTransaction::Answer answer;
  bool late = false;
  const bool answered = readAnswer(child.socket, deadline, answer, late);
  if (late) {
    abandon(child);
    return {ETIMEDOUT, timedOut};
  }
  // One that has answered (or closed its end) and does not exit holds the transaction no longer
  // than its time-out.
  const ChildEnd end = finish(child, deadline);
  const long peakKiB = end.peakKiB;
  if (!answered) return {ECHILD, "the nftables process " + endOf(end) + " without an answer"};
  if (end.killed) filterLog().notice("The nftables process answered but did not end; killed");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  filterLog().debug("nftables transaction: errno ", answer.error, " in ", ms,
                    " ms; its process's peak resident memory ", peakKiB, " KiB");
  return {answer.error, {}, answer.foreign != 0};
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
Outcome NftablesPacketFilter::run(const std::string& request) {
  // A prepared helper that ended without a result was most likely killed from outside while the
  // connect waited. Both verbs may run twice (the helper lists the table before it changes it),
  // so the transaction then goes to a helper of its own.
  if (const auto prepared = takePrepared()) {
    Outcome outcome = runInChild(*prepared, request);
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
  return runInChild(*child, request);
}

namespace {

[[noreturn]] void fail(const Outcome& outcome, const char* what) {
  std::string text = what;
  if (!outcome.helperFailure.empty()) text += " (" + outcome.helperFailure + ")";
  throw std::system_error(outcome.error, std::generic_category(), text);
}

}  // namespace

void NftablesPacketFilter::install(const LeakBlockingPolicy& policy) {
  const Outcome outcome =
      run(std::string(NftablesTransaction::installVerb) + "\n" + policy.script());
  if (outcome.foreign) {
    noteForeign("a connect");
    fail(outcome, "nftables table inet teskvpn is another program's");
  }
  if (outcome.error) fail(outcome, "nftables table");
}

bool NftablesPacketFilter::remove(bool recorded) {
  const Outcome outcome = run(std::string(NftablesTransaction::removeVerb) + "\n" +
                              (recorded ? NftablesTransaction::recordedLine : ""));
  if (outcome.foreign) {
    noteForeign("removal");
    return false;
  }
  if (outcome.error == ENOENT) return false;
  if (outcome.error) fail(outcome, "nftables delete");
  return true;
}

bool NftablesPacketFilter::markedTablePresent() {
  const NftablesTableQuery::Result found = NftablesTableQuery::read(false);
  if (found.error) {
    throw std::system_error(found.error, std::generic_category(), "nftables table query");
  }
  return found.marked;
}

}  // namespace tesk::platform
