// A tunnel network facade in a temporary folder over recording fakes of its layers, for the
// facade's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "Testing/FakeTunnelLayers.hpp"

namespace tesk::platform {

using testing::FakeTunnelLayers;
using Lines = std::vector<std::string>;

// Stands for the process dying: escapes apply without any undo.
struct Crash {};

TunnelNetworkSettings ipv4Plan();

inline const TunnelDevice kDevice{"teskvpn0", 7};

class LinuxTunnelNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::unique_ptr<LinuxTunnelNetwork> make() {
    return std::make_unique<LinuxTunnelNetwork>(folder_, layers_.make());
  }
  bool journalExists() const {
    return std::filesystem::exists(folder_ / TunnelStateJournal::fileName);
  }
  std::set<std::string> installed() const { return layers_.model->installed; }
  // How many journals have been set aside as unreadable.
  std::size_t setAside() const;

  // A run killed while connected: what it installed stays, and its journal, but for its TUN
  // device's address, which went with the device when the process died.
  void leaveADeadRun();
  // Rewrites the journal a dead run left as `edit` changes it.
  void editJournal(const std::function<void(Json::Value&)>& edit);

  // A start-up restore whose DNS part cannot be undone yet is refused at the removal's resolver
  // step; a journal of ours keeps the DNS settings, and the next try (an apply here) undoes them
  // first.
  void expectTheNextTryToUndoADnsPartThatFailed();

  std::filesystem::path folder_;
  FakeTunnelLayers layers_;
};

}  // namespace tesk::platform
