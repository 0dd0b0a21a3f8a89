// Tells when the leak-blocking table may have been changed under a running tunnel.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tesk::platform {

// One watch reports until cancelled. It says only that a table of our name may have changed
// (made or removed, by anyone, this process included); whoever listens looks at the table itself.
class PacketFilterWatch {
 public:
  // 0: a table of our name changed, or changes may have been missed (the kernel's queue ran
  // over). An errno: the watch broke and ended; nothing is reported after it.
  using Handler = std::function<void(int error)>;
  virtual ~PacketFilterWatch() = default;

  // Watches the calling thread's network namespace. Returns once the watch is in place, so every
  // change made after it returns is reported. Reports come on the watch's own thread named
  // `label`. Throws std::system_error when no watch can be set up (without CAP_NET_ADMIN).
  virtual void start(std::string label, Handler changed) = 0;
  // Idempotent, from any thread, also from inside a report. No report is delivered after it
  // returns, but for one already running on the watch's thread when it is called from another
  // thread, which it waits for.
  virtual void cancel() = 0;
};

// Makes a fresh watch; the service passes the netlink one, tests a fake.
using PacketFilterWatchFactory = std::function<std::unique_ptr<PacketFilterWatch>()>;

}  // namespace tesk::platform
