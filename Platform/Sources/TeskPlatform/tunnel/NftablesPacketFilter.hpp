// PacketFilter over libnftables, each transaction in a process of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "TeskPlatform/tunnel/PacketFilter.hpp"

namespace tesk::platform {

// Each call runs one nftables transaction: the policy's script replaces our table, or our table
// is deleted. The transaction runs in a helper process: `executable` (by default this process's
// own) started with posix_spawn as `executable nftables-transaction`, which must call
// runTransactionHelper(). Only the helper loads libnftables, so the calling process, however
// many threads it runs, neither loads a library nor allocates between the fork and the exec,
// and none of the library's memory becomes its own. The script goes to the helper's standard
// input and its errno comes back on its standard output. A helper that gives no answer within
// the transaction time-out (5 s) is killed and the transaction fails with ETIMEDOUT; one that
// ends without an answer fails it with ECHILD; the exception's text says which.
//
// prepare() starts the helper ahead of the transaction: it loads libnftables and makes its
// context while the connect waits for the server, then waits for its script. The transaction
// then runs in the network namespace of the thread that called prepare(); otherwise in the
// calling thread's. Callable from any thread.
class NftablesPacketFilter final : public PacketFilter {
 public:
  // The argument that makes an executable the helper.
  static constexpr const char* helperMode = "nftables-transaction";
  // The helper's whole life, for the executable's main: reads the script from standard input up
  // to its end (none at all: the helper was given up), runs it, writes the errno (0 on success)
  // to standard output as one native int, and ends the process with _exit: the library and its
  // memory go with it, nothing is freed or unloaded.
  [[noreturn]] static void runTransactionHelper();

  explicit NftablesPacketFilter(std::filesystem::path executable = "/proc/self/exe");
  ~NftablesPacketFilter() override;  // ends a prepared helper that no transaction took

  void install(const LeakBlockingPolicy& policy) override;
  bool remove() override;
  void prepare() override;
  void releasePrepared() override;

  // How long a helper may take to answer once it has its script (tests shorten it).
  void setTransactionTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // The prepared helper's process id, while there is one (for tests).
  std::optional<pid_t> preparedChild() const;

  // One helper that runs one transaction: the process and our end of its socket.
  struct Child {
    pid_t pid = -1;
    int socket = -1;
  };
  // A transaction's errno (0 on success) and, for a failure of the helper itself, what became
  // of it.
  struct Outcome {
    int error = 0;
    std::string helperFailure;
  };

 private:
  Outcome run(const std::string& script);
  std::optional<Child> spawnChild() const;
  Outcome runInChild(const Child& child, const std::string& script) const;
  // The prepared helper, now no longer this filter's to give up.
  std::optional<Child> takePrepared();

  const std::filesystem::path executable_;
  std::chrono::milliseconds timeout_{5000};
  mutable std::mutex mutex_;
  std::optional<Child> prepared_;
};

}  // namespace tesk::platform
