// Which process may change the network state that a state folder records: one serving process
// for its whole life, or, while none serves, one restore at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace tesk::platform {

// Two advisory locks (open file description locks) on the file "service.lock" in the state
// folder: its first byte is held by a serving process for its whole life, its second by whoever
// changes the network state the folder's journal records (a serving process for its whole life,
// a restore while it runs). The file is opened close-on-exec, so a child that the holder
// executes (the firewall helper) never holds the locks, and they go with the holder's last
// descriptor, also when it is killed. Waits are bounded and take up to about 10 ms more than
// the moment the lock comes free.
class StateFolderLock {
 public:
  static constexpr const char* fileName = "service.lock";

  // The exit status of a mode that found another live service on the folder and left
  // everything as it was (sysexits' EX_TEMPFAIL): not a failure of that mode, and the units and
  // the package's scripts tell it apart.
  static constexpr int liveServiceStatus = 75;

  enum class Refusal {
    liveService,  // another process serves this folder
    timedOut,     // a restore held it for longer than the caller's patience
  };

  // For a serving process: refused at once while another process serves the folder; waits up
  // to `patience` for a restore to end. Throws std::system_error when the lock file cannot be
  // opened or locked for another reason.
  struct Acquired;
  static Acquired forService(const std::filesystem::path& folder,
                             std::chrono::milliseconds patience);
  // For a restore: refused at once while a process serves the folder (that process owns
  // what is installed, and restored at its own start); waits up to `patience` for another
  // restore to end. Throws as forService.
  static Acquired forRestore(const std::filesystem::path& folder,
                             std::chrono::milliseconds patience);

  StateFolderLock(StateFolderLock&& other) noexcept;
  StateFolderLock& operator=(StateFolderLock&& other) noexcept;
  StateFolderLock(const StateFolderLock&) = delete;
  StateFolderLock& operator=(const StateFolderLock&) = delete;
  // Lets go of the locks.
  ~StateFolderLock();

 private:
  explicit StateFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock, or why it was not taken.
struct StateFolderLock::Acquired {
  std::optional<StateFolderLock> lock;
  Refusal refusal = Refusal::liveService;
  explicit operator bool() const { return lock.has_value(); }
};

}  // namespace tesk::platform
