// PacketFilter over libnftables, in the calling thread's network namespace.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "TeskPlatform/tunnel/PacketFilter.hpp"

namespace tesk::platform {

// Each call runs one nftables transaction: the policy's script replaces our table, or our table
// is deleted. With `forkChildren` (the default in optimised builds) a process with more than one
// thread runs it in a child process forked for it, and only the child loads libnftables;
// otherwise it is loaded here for the call (ELIBACC when it cannot be loaded).
//
// prepare() forks that child ahead of the transaction: it loads libnftables and makes its
// context while the connect waits for the server, then waits for its script. The transaction
// then runs in the network namespace of the thread that called prepare(); otherwise in the
// calling thread's. Callable from any thread, but not while another thread loads or unloads a
// library (a forked child's loader could find its lock held): the tunnel service prepares before
// a connect starts any thread of its own.
class NftablesPacketFilter final : public PacketFilter {
 public:
  static bool forksByDefault();
  explicit NftablesPacketFilter(bool forkChildren = forksByDefault());
  ~NftablesPacketFilter() override;  // ends a prepared child that no transaction took

  void install(const LeakBlockingPolicy& policy) override;
  bool remove() override;
  void prepare() override;
  void releasePrepared() override;

  // The prepared child's process id, while there is one (for tests).
  std::optional<pid_t> preparedChild() const;

  // One forked child that runs one transaction: the process and our end of its socket.
  struct Child {
    pid_t pid = -1;
    int socket = -1;
  };

 private:
  int run(const std::string& script);
  // The prepared child, now no longer this filter's to give up.
  std::optional<Child> takePrepared();

  const bool forkChildren_;
  mutable std::mutex mutex_;
  std::optional<Child> prepared_;
};

}  // namespace tesk::platform
