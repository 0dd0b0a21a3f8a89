#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "TeskPlatform/tunnel/SharedLibrary.hpp"

namespace tesk::platform {

namespace {

// libnftables and the libraries it pulls in (libnftnl, libxtables, libjansson, libgmp) cost about
// 1.3 MB resident, and a transaction's batch and parser as much again, yet are needed only for
// the moment of a connect or a disconnect. So the library is loaded for a transaction and
// unloaded after it, and in optimised builds only by a child process forked for the transaction,
// which takes it along when it exits: then none of it ever becomes the long-running service's
// memory, not even at the moment of a connect. The name is the ABI the header describes; the
// package depends on it.
constexpr const char* kLibrary = "libnftables.so.1";

// The library's calls this filter makes, resolved in one load; unloaded when it goes.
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

// The transaction in this process: the library is loaded for it and unloaded after it.
int runHere(const std::string& script) {
  Nftables nft;
  int error = 0;
  nft_ctx* context = openContext(nft, error);
  if (!context) return error;
  error = transact(nft, context, script);
  nft.freeContext(context);
  return error;
}

// How long a transaction may take before its child is killed: a healthy one takes tens of
// milliseconds; this only bounds a connect or a disconnect if the child ever hangs.
constexpr int kTransactionTimeoutMs = 20'000;

using Child = NftablesPacketFilter::Child;

// Closes every descriptor of this (child) process above stderr but `keep`: what it inherited
// (the service's sockets, the tunnel device) must not stay open in it while it waits.
void closeAllBut(int keep) {
  if (keep > 3) ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
}

// The child's whole life. It loads the library and makes the context before its script comes
// (that is what a prepared child does while the connect waits), reads the script up to the end
// of the stream (none at all: it was given up), runs it, sends the errno back and leaves by
// _exit: the library and its memory go with the process, so nothing is freed or unloaded.
// It calls only into the C library and libnftables, so what other threads held at the fork does
// not matter to it, with one exception: the dynamic loader's lock (see the class comment).
[[noreturn]] void childMain(int socket) {
  closeAllBut(socket);
  // The service's own handlers wrote to descriptors that are gone now: a stop signal ends the
  // child as it would any process.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  Nftables nft;
  int error = 0;
  nft_ctx* context = openContext(nft, error);
  std::string script;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(socket, buffer, sizeof buffer);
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
  ::_exit(::write(socket, &error, sizeof error) == sizeof error ? 0 : 1);
}

// Forks a child for one transaction; nullopt (errno set) when the socket or the fork fails.
std::optional<Child> forkChild() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    childMain(ends[1]);
  }
  const int error = errno;
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    errno = error;
    return std::nullopt;
  }
  // Sends to a child that never reads time out like the transaction itself.
  const timeval timeout{kTransactionTimeoutMs / 1000, 0};
  ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return Child{pid, ends[0]};
}

void reap(const Child& child) {
  ::close(child.socket);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Ends a child that has no transaction to run.
void abandon(const Child& child) {
  ::kill(child.pid, SIGKILL);
  reap(child);
}

// Reads the child's one result; ETIMEDOUT when it sends none in time, ECHILD when it ends
// without one (killed, or crashed).
int readResult(int fd) {
  pollfd ready{fd, POLLIN, 0};
  int polled;
  do polled = ::poll(&ready, 1, kTransactionTimeoutMs);
  while (polled < 0 && errno == EINTR);
  if (polled == 0) return ETIMEDOUT;
  int error = 0;
  ssize_t n;
  do n = ::read(fd, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  return n == sizeof error ? error : ECHILD;
}

// Hands `script` to the child, waits for its result and reaps it.
int runInChild(const Child& child, const std::string& script) {
  std::size_t sent = 0;
  while (sent < script.size()) {
    const ssize_t n =
        ::send(child.socket, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      abandon(child);
      return ECHILD;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(child.socket, SHUT_WR);
  const int error = readResult(child.socket);
  if (error == ETIMEDOUT) {
    abandon(child);
  } else {
    reap(child);
  }
  return error;
}

// Whether this process runs more than one thread (the Threads line of its status).
bool multithreaded() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8) > 1;
  }
  return true;
}

}  // namespace

// The sanitizers' allocators are not made safe across a fork as the C library's is: a child
// forked while another thread allocates can find their lock held and hang. Sanitized builds (the
// tests') run the transaction in this process unless a test asks for children.
bool NftablesPacketFilter::forksByDefault() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return true;
#endif
}

NftablesPacketFilter::NftablesPacketFilter(bool forkChildren) : forkChildren_(forkChildren) {}

NftablesPacketFilter::~NftablesPacketFilter() {
  releasePrepared();
}

void NftablesPacketFilter::prepare() {
  if (!forkChildren_) return;
  std::lock_guard lock(mutex_);
  if (!prepared_) prepared_ = forkChild();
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

// A child costs 10 to 20 ms more than a transaction here: it faults in again every page of the
// libraries it uses. A prepared child has done that already. Without one, a child buys nothing
// while the process still has one thread: the service's start-up restore, before the first start
// request is read, runs before the service has taken the memory a tunnel needs, so the library's
// moment stays below the peak a tunnel reaches.
int NftablesPacketFilter::run(const std::string& script) {
  const auto prepared = takePrepared();
  // A prepared child that ended without a result was most likely killed from outside while the
  // connect waited. The kernel applies a script all or not at all, and both scripts may run
  // twice, so the transaction then goes to a child of its own.
  if (prepared) {
    if (const int error = runInChild(*prepared, script); error != ECHILD) return error;
  }
  if (!forkChildren_ || !multithreaded()) return runHere(script);
  const auto child = forkChild();
  if (!child) return errno;
  return runInChild(*child, script);
}

void NftablesPacketFilter::install(const LeakBlockingPolicy& policy) {
  if (const int error = run(policy.script())) {
    throw std::system_error(error, std::generic_category(), "nftables table");
  }
}

bool NftablesPacketFilter::remove() {
  const int error = run(LeakBlockingPolicy::deleteScript());
  if (error == ENOENT) return false;
  if (error) throw std::system_error(error, std::generic_category(), "nftables delete");
  return true;
}

}  // namespace tesk::platform
