#include "TeskPlatform/tunnel/NftablesTransaction.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/NftablesTableQuery.hpp"

namespace tesk::platform {

namespace {

// The name is the ABI the header describes; the package depends on it. Loaded at run time so
// that the service itself, which can serve as this helper too, never maps it.
constexpr const char* kLibrary = "libnftables.so.1";
// A request larger than any policy's script is refused unread.
constexpr size_t kMostRequestBytes = 64u * 1024 * 1024;
// Listings and transactions a request may take when the table keeps changing under it.
constexpr int kAttempts = 4;

struct Nftables {
  decltype(&nft_ctx_new) newContext = nullptr;
  decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&nft_run_cmd_from_buffer) runCommand = nullptr;
  decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
  nft_ctx* context = nullptr;
};

template <class F>
bool resolve(void* library, F& function, const char* name) {
  function = reinterpret_cast<F>(::dlsym(library, name));
  return function != nullptr;
}

// Loads the library and makes a context that buffers its output; 0, else the errno.
int open(Nftables& nft) {
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return ELIBACC;
  if (!resolve(library, nft.newContext, "nft_ctx_new") ||
      !resolve(library, nft.bufferOutput, "nft_ctx_buffer_output") ||
      !resolve(library, nft.bufferError, "nft_ctx_buffer_error") ||
      !resolve(library, nft.runCommand, "nft_run_cmd_from_buffer") ||
      !resolve(library, nft.errorBuffer, "nft_ctx_get_error_buffer")) {
    return ELIBACC;
  }
  nft.context = nft.newContext(NFT_CTX_DEFAULT);
  if (!nft.context) return ENOMEM;
  nft.bufferOutput(nft.context);
  nft.bufferError(nft.context);
  return 0;
}

// Runs `script`. libnftables reports failures as text only; the kernel's reason appears in it as
// strerror's words. 0 on success, else the errno found in the text (EPROTO when none matches).
int run(const Nftables& nft, const char* script) {
  if (nft.runCommand(nft.context, script) == 0) return 0;
  const char* text = nft.errorBuffer(nft.context);
  for (int candidate : {ENOENT, EPERM, EACCES, EOPNOTSUPP, ENOMEM, EBUSY, EEXIST, EINVAL}) {
    if (text && ::strstr(text, ::strerror(candidate))) return candidate;
  }
  return EPROTO;
}

// What the kernel holds under our table's name, read from the table's own attributes (see
// NftablesTableQuery): ours when it carries our mark, or, for a removal our journal asks for,
// when it is the earlier release's table (which had no mark).
struct Table {
  int error = 0;  // the query failed
  bool present = false;
  bool ours = false;
  unsigned long long handle = 0;
};

Table list(bool recorded) {
  const NftablesTableQuery::Result found = NftablesTableQuery::read(recorded);
  Table table;
  table.error = found.error;
  table.present = found.present;
  table.ours = found.marked || (recorded && found.earlierShape);
  table.handle = found.handle;
  return table;
}

// The whole of standard input, NUL-terminated; null when it cannot be read or is too large.
char* readRequest(size_t& size) {
  size_t capacity = 16 * 1024;
  size = 0;
  char* request = static_cast<char*>(::malloc(capacity + 1));
  while (request) {
    if (size == capacity) {
      if (capacity >= kMostRequestBytes) return nullptr;
      capacity *= 2;
      request = static_cast<char*>(::realloc(request, capacity + 1));
      if (!request) return nullptr;
    }
    const ssize_t n = ::read(STDIN_FILENO, request + size, capacity - size);
    if (n > 0) {
      size += static_cast<size_t>(n);
    } else if (n == 0) {
      request[size] = '\0';
      return request;
    } else if (errno != EINTR) {
      return nullptr;
    }
  }
  return nullptr;
}

NftablesTransaction::Answer install(const Nftables& nft, const char* body) {
  const size_t bodyLength = ::strlen(body);
  char* script = static_cast<char*>(::malloc(bodyLength + 512));
  if (!script) return {ENOMEM, 0};
  int error = EAGAIN;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Table table = list(false);
    if (table.error) return {table.error, 0};
    if (table.present && !table.ours) return {EPERM, 1};
    int length = 0;
    if (table.present) {
      length = ::snprintf(script, 512, "delete table inet handle %llu\n", table.handle);
    }
    length += ::snprintf(script + length, 512 - static_cast<size_t>(length),
                         "create table inet %s { comment \"%s\"; }\n",
                         LeakBlockingPolicy::tableName, LeakBlockingPolicy::tableMark);
    ::memcpy(script + length, body, bodyLength + 1);
    error = run(nft, script);
    // Created by someone else, or ours swapped for another, since the listing.
    const bool changed = table.present ? error == ENOENT : error == EEXIST;
    if (!changed) return {error, 0};
  }
  return {error, 0};
}

NftablesTransaction::Answer remove(const Nftables& nft, bool recorded) {
  int error = EAGAIN;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const Table table = list(recorded);
    if (table.error) return {table.error, 0};
    if (!table.present) return {ENOENT, 0};
    if (!table.ours) return {EPERM, 1};
    char command[64];
    ::snprintf(command, sizeof command, "delete table inet handle %llu\n", table.handle);
    error = run(nft, command);
    if (error != ENOENT) return {error, 0};
  }
  return {error, 0};
}

NftablesTransaction::Answer serve(const Nftables& nft, int openError, char* request) {
  char* body = ::strchr(request, '\n');
  if (!body) return {EINVAL, 0};
  *body++ = '\0';
  const bool installing = ::strcmp(request, NftablesTransaction::installVerb) == 0;
  if (!installing && ::strcmp(request, NftablesTransaction::removeVerb) != 0) return {EINVAL, 0};
  if (openError) return {openError, 0};
  if (installing) return install(nft, body);
  return remove(nft, ::strcmp(body, NftablesTransaction::recordedLine) == 0);
}

}  // namespace

void NftablesTransaction::runHelper() {
  // The helper dies with the service. A transaction that lands after the service was killed
  // would install a table that the restore following that kill has already looked for and found
  // missing: a table that blocks every packet, named in no journal. Set before anything else;
  // a service that died before this point has closed its end of the socket, which the check
  // below sees.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The library is loaded and its context made before the request comes: a helper started
  // ahead of its transaction has done that while it waited.
  Nftables nft;
  const int openError = open(nft);
  size_t size = 0;
  char* request = readRequest(size);
  if (!request) ::_exit(1);
  if (size == 0) ::_exit(0);
  // The service only shuts its sending side once the request is out; a hang-up means its end
  // is closed, so nobody waits for this transaction any more.
  pollfd peer{STDOUT_FILENO, 0, 0};
  if (::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLHUP | POLLERR)) != 0) ::_exit(1);
  const Answer answer = serve(nft, openError, request);
  ::_exit(::write(STDOUT_FILENO, &answer, sizeof answer) == sizeof answer ? 0 : 1);
}

}  // namespace tesk::platform
