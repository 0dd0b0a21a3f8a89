#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace tesk {

// Lookup threads outlive nothing of the server's: they hand their answer to this, which posts it
// to the server's executor while the server is open.
struct TunnelServiceServer::LookupMailbox {
  std::mutex mutex;
  bool open = true;
  Executor executor;
  std::weak_ptr<TunnelServiceServer> server;

  void deliver(uid_t uid, std::optional<bool> member, std::uint64_t changesBefore) {
    std::lock_guard lock(mutex);
    if (!open) return;
    asio::post(executor, [server = server, uid, member, changesBefore] {
      if (auto s = server.lock()) s->groupAnswered(uid, member, changesBefore);
    });
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

void TunnelServiceServer::openLookupMailbox() {
  mailbox_ = std::make_shared<LookupMailbox>();
  mailbox_->executor = executor_;
  mailbox_->server = weak_from_this();
}

void TunnelServiceServer::closeLookupMailbox() {
  if (mailbox_) mailbox_->close();
}

void TunnelServiceServer::askGroupDatabase(int fd, uid_t uid) {
  if (const auto under = groupLookups_.find(uid); under != groupLookups_.end()) {
    if (under->second.overdue) return refuse(fd, uid, "the group database did not answer in time");
    if (waitingForLookups_ >= maxWaitingForLookups) {
      return refuse(fd, uid, "too many connections wait for the group database");
    }
    under->second.waiting.push_back(fd);
    ++waitingForLookups_;
    return;
  }
  if (groupLookups_.size() >= maxGroupLookups || waitingForLookups_ >= maxWaitingForLookups) {
    return refuse(fd, uid, "too many group lookups under way");
  }
  GroupLookup& lookup = groupLookups_[uid];
  lookup.waiting.push_back(fd);
  ++waitingForLookups_;
  if (!startGroupLookup(uid, lookup)) {
    groupLookups_.erase(uid);
    --waitingForLookups_;
    return refuse(fd, uid, "no thread could be started for its group lookup");
  }
  lookup.limit = std::make_shared<asio::steady_timer>(executor_, groupLookupLimit);
  lookup.limit->async_wait([weak = weak_from_this(), uid](std::error_code error) {
    if (error) return;
    if (auto self = weak.lock()) self->groupLookupOverdue(uid);
  });
}

bool TunnelServiceServer::startGroupLookup(uid_t uid, GroupLookup& lookup) {
  lookup.changesBefore = admitted_.changes();
  // A thread of its own: the name service may block for as long as its sources take, and
  // nothing can interrupt it there.
  try {
    startThread_([mailbox = mailbox_, isMember = admitted_.lookup(), uid, group = allowedGroup_,
                  changesBefore = lookup.changesBefore] {
      std::optional<bool> member;
      try {
        member = isMember(uid, group);
      } catch (...) {
        member.reset();
      }
      mailbox->deliver(uid, member, changesBefore);
    });
    return true;
  } catch (const std::exception& error) {
    // Out of threads (the unit's TasksMax, a machine out of processes or memory): this peer is
    // refused and the next one gets its own try. Limited as the other lines about peers are: a
    // peer that connects in a loop meanwhile would fill the journal.
    peerNotice("Could not start a group lookup (uid ", uid, "): ", error.what());
    return false;
  }
}

void TunnelServiceServer::groupAnswered(uid_t uid, std::optional<bool> member,
                                        std::uint64_t changesBefore) {
  if (closed_) return;
  if (member) admitted_.keep(uid, *member, changesBefore);
  const auto found = groupLookups_.find(uid);
  if (found == groupLookups_.end()) return;
  bool admit = member.value_or(false);
  const char* refusal = member ? "outside the allowed group" : "the group database could not say";
  if (admit && changesBefore != admitted_.changes() && !found->second.overdue) {
    // The yes may be older than a change of the database seen meanwhile (the member removed
    // from the group): the connections waiting for it are decided by a new lookup, within the
    // first one's limit.
    if (startGroupLookup(uid, found->second)) return;
    admit = false;
    refusal = "no thread could be started for its group lookup";
  }
  GroupLookup lookup = std::move(found->second);
  groupLookups_.erase(found);
  if (lookup.limit) lookup.limit->cancel();
  waitingForLookups_ -= lookup.waiting.size();
  for (const int fd : lookup.waiting) {
    if (admit) {
      serve(fd, uid);
    } else {
      refuse(fd, uid, refusal);
    }
  }
}

void TunnelServiceServer::groupLookupOverdue(uid_t uid) {
  const auto found = groupLookups_.find(uid);
  if (found == groupLookups_.end() || closed_) return;
  found->second.overdue = true;
  const std::vector<int> waiting = std::exchange(found->second.waiting, {});
  waitingForLookups_ -= waiting.size();
  for (const int fd : waiting) refuse(fd, uid, "the group database did not answer in time");
}

}  // namespace tesk
