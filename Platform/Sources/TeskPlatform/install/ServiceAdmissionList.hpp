// Who besides root and a peer carrying the group may use the tunnel service: the group database.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tesk::platform {

// A peer whose credentials lack the service's group (a desktop session that began before its
// member joined) is let in when the group database has its uid's account in the group at that
// moment: the member who just approved the install connects in the same session, and removing
// the account from the group, or deleting it, ends its access at the next connection. Each
// uid's answer, yes or no, is kept until one of the database's files changes (device, inode,
// size or modification time) and at most answerLifetime, so a peer refused again and again costs
// a few stat calls, not a lookup, and a change made only in another source of the name service
// (which no watched file shows) is seen within that time. Holds nothing across a restart of the
// service. A lookup may take long (a directory service): callers that must not wait run
// lookup() on a thread of their own and keep() its answer with the changes() count taken when it
// began; an answer begun before a change that a check has seen since is not kept, as it may
// predate that change (a member removed while the lookup ran).
class ServiceAdmissionList {
 public:
  // The record of admitted uids that earlier versions kept in the state folder; no longer read.
  static constexpr const char* fileName = "admitted-members.json";
  // Answers kept at most; past it they are all dropped and looked up again.
  static constexpr std::size_t maxAnswers = 4096;
  // Buffers for one account or group record grow to at most this before the lookup gives up.
  static constexpr std::size_t maxRecordBytes = 1024 * 1024;

  // Whether the account of `uid` is in group `gid` (its primary group or a listed member);
  // none when the database could not say (the answer is then not kept).
  using Lookup = std::function<std::optional<bool>(uid_t uid, gid_t gid)>;
  using Clock = std::chrono::steady_clock;
  struct Database {
    Lookup isMember;
    // A change of any of these drops every kept answer.
    std::vector<std::filesystem::path> files;
    // The time answers are kept by; none: the steady clock (tests give their own).
    std::function<Clock::time_point()> now = {};
  };
  // How long an answer is kept at most.
  static constexpr std::chrono::seconds answerLifetime{60};
  // The system's, through the name service (getpwuid_r, getgrgid_r), with bounded buffers;
  // watched through /etc/passwd, /etc/group and /etc/nsswitch.conf. A source other than the
  // files that changes on its own (a directory service) is seen at the next change of these.
  static Database systemDatabase();
  static std::optional<bool> systemIsMember(uid_t uid, gid_t gid);

  explicit ServiceAdmissionList(gid_t group, Database database = systemDatabase());

  // Whether the database has `uid`'s account in the group; never root's business here. Looks
  // it up on the calling thread unless an answer is kept.
  bool admits(uid_t uid);
  // The kept answer for `uid`, if any (still fresh, the database's files unchanged).
  std::optional<bool> kept(uid_t uid);
  // The lookup to run elsewhere (safe to call from any thread), counted as made; its answer, when
  // it has one, goes to keep() with changes() as it was when the lookup began.
  Lookup lookup();
  // Changes of the database's files seen so far by kept() and admits().
  std::uint64_t changes() const { return changes_; }
  // Keeps `answer` for `uid` unless a change was seen after `changesBefore` (then it is dropped:
  // the lookup may have read the database as it was before that change).
  void keep(uid_t uid, bool answer, std::uint64_t changesBefore);
  // Lookups made so far (for tests).
  std::size_t lookups() const { return lookups_; }

  // Removes the record earlier versions left in `stateFolder` (the name only, never through a
  // link); none is fine. False when one is there and could not be removed.
  static bool removeLeftover(const std::filesystem::path& stateFolder);

 private:
  struct Stamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    long long changedNs = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::vector<Stamp> stamps() const;
  Clock::time_point now() const { return database_.now ? database_.now() : Clock::now(); }

  struct Answer {
    bool member = false;
    Clock::time_point at;
  };

  gid_t group_;
  Database database_;
  std::vector<Stamp> seen_;
  std::unordered_map<uid_t, Answer> answers_;
  std::size_t lookups_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace tesk::platform
