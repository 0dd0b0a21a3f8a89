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

// Each call runs one nftables transaction on our table (see NftablesTransaction for what the
// helper does and how it knows our table by its mark). The transaction runs in a helper process
// started with posix_spawn as `executable nftables-transaction`, with an empty environment and
// standard error on /dev/null: by default the helper executable installed beside this process's
// own (helperExecutableName), else this process's own executable, whose main must then call
// NftablesTransaction::runHelper() for that argument. Only the helper loads libnftables, so the
// calling process, however many threads it runs, neither loads a library nor allocates between
// the fork and the exec, and none of the library's memory becomes its own. The request goes to
// the helper's standard input and its answer comes back on its standard output. A helper that
// has not taken its request and answered within the transaction time-out (5 s for both
// together) is killed and the transaction fails with ETIMEDOUT; one that ends without an answer
// fails it with ECHILD; the exception's text says which. One that answered but has not ended by
// then is killed too, and its answer stands.
//
// A table of our name without our mark is left alone and logged: install() then throws EPERM
// (as nftables does for a table another program owns), remove() returns false.
//
// prepare() starts the helper ahead of the transaction: it waits for its request while the
// connect waits for the server. The transaction then runs in the network namespace of the thread
// that called prepare(); otherwise in the calling thread's. Callable from any thread.
class NftablesPacketFilter final : public PacketFilter {
 public:
  // The argument the helper is started with; an executable that serves as the service too
  // becomes the helper for it.
  static constexpr const char* helperMode = "nftables-transaction";
  // The helper executable's name, installed in the service executable's folder.
  static constexpr const char* helperExecutableName = "TeskVPNNftablesTransaction";

  // The helper beside this process's executable when there is one, else this executable.
  static std::filesystem::path defaultHelper();

  // `executable`: the helper to start; empty for defaultHelper().
  explicit NftablesPacketFilter(std::filesystem::path executable = {});
  ~NftablesPacketFilter() override;  // ends a prepared helper that no transaction took

  void install(const LeakBlockingPolicy& policy) override;
  using PacketFilter::remove;
  bool remove(bool recorded) override;
  // A netlink query in the calling thread's namespace (NftablesTableQuery), no helper.
  bool markedTablePresent() override;
  void prepare() override;
  void releasePrepared() override;

  // How long a helper may take to take its request and answer it (tests shorten it).
  void setTransactionTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // The prepared helper's process id, while there is one (for tests).
  std::optional<pid_t> preparedChild() const;

  // One helper that runs one transaction: the process and our end of its socket.
  struct Child {
    pid_t pid = -1;
    int socket = -1;
  };
  // A transaction's errno (0 on success); for a failure of the helper itself, what became of
  // it; whether a table of our name without our mark was left alone.
  struct Outcome {
    int error = 0;
    std::string helperFailure;
    bool foreign = false;
  };

 private:
  Outcome run(const std::string& request);
  std::optional<Child> spawnChild() const;
  Outcome runInChild(const Child& child, const std::string& request) const;
  // The prepared helper, now no longer this filter's to give up.
  std::optional<Child> takePrepared();

  const std::filesystem::path executable_;
  std::chrono::milliseconds timeout_{5000};
  mutable std::mutex mutex_;
  std::optional<Child> prepared_;
};

}  // namespace tesk::platform
