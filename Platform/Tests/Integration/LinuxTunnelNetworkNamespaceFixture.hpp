// Two network namespaces joined by a veth pair for the tunnel network layer's tests on the real
// kernel: the inside stands for the machine and the outside counts every packet that leaves it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "Testing/TunnelTestNamespaces.hpp"

namespace tesk::platform {

namespace fs = std::filesystem;
using testing::TunnelTestNamespaces;

TunnelNetworkSettings plan(bool dualStack);

class TunnelNetworkNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path resolvConf() const { return root_ / "etc" / "resolv.conf"; }
  std::unique_ptr<LinuxTunnelNetwork> network() const {
    return LinuxTunnelNetwork::make(root_ / "state", resolvConf());
  }
  std::string inside(const std::function<std::string()>& body) const {
    return TunnelTestNamespaces::inNamespace(namespaces_->inside(), body);
  }
  // Everything an apply may touch: the kernel's state and resolv.conf as bytes or as a link.
  std::string snapshot() const;

  std::unique_ptr<TunnelTestNamespaces> namespaces_;
  fs::path root_;
};

}  // namespace tesk::platform
