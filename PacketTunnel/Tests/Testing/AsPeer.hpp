// Runs code as another local user, for the tests and benchmarks of the service's peer check.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

namespace tesk::testing {

// Runs `body` on a thread of its own whose credentials alone (raw system calls change only the
// calling thread's) are `uid`, `gid` and `groups`, as another user; a fork of a threaded process
// could deadlock on a lock another thread held. False when the credentials could not be taken
// (only root may take them).
inline bool asPeer(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                   const std::function<void()>& body) {
  bool ok = false;
  std::thread thread([&] {
    ok = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0 &&
         ::syscall(SYS_setresgid, gid, gid, gid) == 0 &&
         ::syscall(SYS_setresuid, uid, uid, uid) == 0;
    if (ok) body();
  });
  thread.join();
  return ok;
}

}  // namespace tesk::testing
