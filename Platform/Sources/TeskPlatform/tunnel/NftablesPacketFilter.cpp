#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>
#include <fcntl.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "TeskPlatform/tunnel/SharedLibrary.hpp"

namespace tesk::platform {

namespace {

// libnftables and the libraries it pulls in (libnftnl, libxtables, libjansson, libgmp) cost about
// 1.3 MB resident, and a transaction's batch and parser as much again, yet are needed only for
// the moment of a connect or a disconnect. So the library is loaded for a transaction and
// unloaded after it, and in optimised builds only by a child process forked for the transaction:
// then none of it ever becomes the long-running service's memory, not even at the moment of a
// connect. The name is the ABI the header describes; the package depends on it.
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

// libnftables reports failures as text only; the kernel's reason appears in it as strerror's
// words. Returns 0 on success, else the errno found in the text (EPROTO when none matches), or
// ELIBACC when the library cannot be loaded.
int runHere(const std::string& script) {
  Nftables nft;
  if (!nft.complete) return ELIBACC;
  nft_ctx* context = nft.newContext(NFT_CTX_DEFAULT);
  if (!context) return ENOMEM;
  nft.bufferOutput(context);
  nft.bufferError(context);
  const int result = nft.runCommand(context, script.c_str());
  int error = 0;
  if (result != 0) {
    const std::string text = nft.errorBuffer(context);
    error = EPROTO;
    for (int candidate : {ENOENT, EPERM, EACCES, EOPNOTSUPP, ENOMEM, EBUSY, EEXIST, EINVAL}) {
      if (text.find(std::strerror(candidate)) != std::string::npos) {
        error = candidate;
        break;
      }
    }
  }
  nft.freeContext(context);
  return error;
}

// How long a transaction may take before its child is killed: a healthy one takes tens of
// milliseconds; this only bounds a connect or a disconnect if the child ever hangs.
constexpr int kTransactionTimeoutMs = 20'000;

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

// runHere() in a child forked for this transaction. The child calls only into the C library and
// libnftables (which it loads itself) and leaves by _exit, so what other threads held at the
// fork does not matter to it, with one exception: the dynamic loader's lock. Nothing else in
// this process loads or unloads a library while a connect or a disconnect runs its transaction
// (the resolver's sd-bus is loaded only once the table is in, or after it is deleted).
int runInChild(const std::string& script) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return errno;
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(result[0]);
    ::close(result[1]);
    return error;
  }
  if (child == 0) {
    ::close(result[0]);
    const int error = runHere(script);
    ::_exit(::write(result[1], &error, sizeof error) == sizeof error ? 0 : 1);
  }
  ::close(result[1]);
  const int error = readResult(result[0]);
  ::close(result[0]);
  if (error == ETIMEDOUT) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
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

// The sanitizers' allocators are not made safe across a fork as the C library's is: a child
// forked while another thread allocates can find their lock held and hang. Sanitized builds (the
// tests') run the transaction in this process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kForkPerTransaction = false;
#else
constexpr bool kForkPerTransaction = true;
#endif

// A child costs 10 to 20 ms more than a transaction here: it faults in again every page of the
// libraries it uses. That buys nothing while the process still has one thread: the service's
// start-up restore, before the first start request is read, runs before the service has taken
// the memory a tunnel needs, so the library's moment stays below the peak a tunnel reaches.
int run(const std::string& script) {
  return kForkPerTransaction && multithreaded() ? runInChild(script) : runHere(script);
}

}  // namespace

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
