// PacketFilterWatch over the kernel's nftables notifications (netlink, NFNLGRP_NFTABLES).
#pragma once

#include <memory>
#include <string>

#include "TeskPlatform/tunnel/PacketFilterWatch.hpp"

namespace tesk::platform {

// Subscribes to the nftables change notifications of the calling thread's network namespace (a
// NETLINK_NETFILTER socket in group NFNLGRP_NFTABLES, which takes CAP_NET_ADMIN) and reports,
// once per read of the queue, every batch that made or removed a table of family inet named
// LeakBlockingPolicy::tableName, and every overrun of the queue (ENOBUFS: changes were lost).
// Event-driven: the thread sleeps in poll() between notifications.
class NftablesTableWatch final : public PacketFilterWatch {
 public:
  NftablesTableWatch();
  ~NftablesTableWatch() override;  // cancels

  void start(std::string label, Handler changed) override;
  void cancel() override;

  static PacketFilterWatchFactory factory();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tesk::platform
