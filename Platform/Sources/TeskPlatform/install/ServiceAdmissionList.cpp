#include "TeskPlatform/install/ServiceAdmissionList.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tesk::platform {

namespace {

// Runs a reentrant lookup with a buffer that grows on ERANGE up to the bound. True with
// `found` set when the lookup answered (found or not), false when it failed or outgrew the
// bound.
template <class Record, class Call>
bool lookUp(Record& record, std::vector<char>& buffer, bool& found, Call call) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  buffer.resize(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    Record* result = nullptr;
    const int error = call(&record, buffer.data(), buffer.size(), &result);
    if (error == 0) {
      found = result != nullptr;
      return true;
    }
    // Not found is 0 with no result, but some sources say so with these.
    if (error == ENOENT || error == ESRCH) {
      found = false;
      return true;
    }
    if (error != ERANGE || buffer.size() >= ServiceAdmissionList::maxRecordBytes) return false;
    buffer.resize(std::min(buffer.size() * 2, ServiceAdmissionList::maxRecordBytes));
  }
}

long long nanoseconds(const timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

std::optional<bool> ServiceAdmissionList::systemIsMember(uid_t uid, gid_t gid) {
  passwd account{};
  std::vector<char> accountBuffer;
  bool found = false;
  if (!lookUp(account, accountBuffer, found, [uid](passwd* p, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(uid, p, b, n, r);
      }))
    return std::nullopt;
  if (!found) return false;  // no account: a deleted one's uid admits nobody
  if (account.pw_gid == gid) return true;
  group entry{};
  std::vector<char> groupBuffer;
  if (!lookUp(entry, groupBuffer, found, [gid](group* g, char* b, std::size_t n, group** r) {
        return ::getgrgid_r(gid, g, b, n, r);
      }))
    return std::nullopt;
  if (!found) return false;
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (std::strcmp(*member, account.pw_name) == 0) return true;
  }
  return false;
}

ServiceAdmissionList::Database ServiceAdmissionList::systemDatabase() {
  // gshadow's member lists are not what the name service answers from, and the tools that
  // change membership rewrite /etc/group as well; nsswitch.conf says where else it looks.
  return {&ServiceAdmissionList::systemIsMember,
          {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf"}};
}

ServiceAdmissionList::ServiceAdmissionList(gid_t group, Database database)
    : group_(group), database_(std::move(database)) {}

std::vector<ServiceAdmissionList::Stamp> ServiceAdmissionList::stamps() const {
  std::vector<Stamp> all;
  all.reserve(database_.files.size());
  for (const auto& file : database_.files) {
    struct stat info {};
    Stamp stamp;
    if (::stat(file.c_str(), &info) == 0) {
      stamp = {true,
               info.st_dev,
               info.st_ino,
               info.st_size,
               nanoseconds(info.st_mtim),
               nanoseconds(info.st_ctim)};
    }
    all.push_back(stamp);
  }
  return all;
}

std::optional<bool> ServiceAdmissionList::kept(uid_t uid) {
  auto stampsNow = stamps();
  if (stampsNow != seen_) {
    ++changes_;
    answers_.clear();
    seen_ = std::move(stampsNow);
  } else if (answers_.size() >= maxAnswers) {
    answers_.clear();
  }
  const auto found = answers_.find(uid);
  if (found == answers_.end()) return std::nullopt;
  const auto age = now() - found->second.at;
  if (age >= answerLifetime || age < Clock::duration::zero()) {
    answers_.erase(found);
    return std::nullopt;
  }
  return found->second.member;
}

ServiceAdmissionList::Lookup ServiceAdmissionList::lookup() {
  ++lookups_;
  return database_.isMember;
}

void ServiceAdmissionList::keep(uid_t uid, bool answer, std::uint64_t changesBefore) {
  if (changesBefore != changes_) {
    answers_.erase(uid);
    return;
  }
  answers_.insert_or_assign(uid, Answer{answer, now()});
}

bool ServiceAdmissionList::admits(uid_t uid) {
  if (uid == static_cast<uid_t>(-1) || !database_.isMember) return false;
  if (const auto answer = kept(uid)) return *answer;
  const std::uint64_t before = changes_;
  const auto answer = lookup()(uid, group_);
  if (!answer) return false;
  keep(uid, *answer, before);
  return *answer;
}

bool ServiceAdmissionList::removeLeftover(const std::filesystem::path& stateFolder) {
  if (stateFolder.empty()) return true;
  const auto path = stateFolder / fileName;
  // unlink removes a link itself, never what it points to.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR;
}

}  // namespace tesk::platform
