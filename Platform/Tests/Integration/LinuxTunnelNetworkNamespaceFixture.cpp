/*
 * Provides the network-namespace test fixture and the tunnel settings its tests apply. SetUp skips
 * unless it runs as root with iproute2, nftables and the TUN device, then builds the test
 * namespaces and a per-process scratch directory holding state and a resolv.conf seeded with one
 * nameserver; TearDown removes both. snapshot() joins the namespaces' dump with the resolver file,
 * so a test can compare states before and after.
 */
#include "LinuxTunnelNetworkNamespaceFixture.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskPlatform/tunnel/NftablesTransaction.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk::platform {
namespace {

// This binary is the packet filter's helper executable, as the service's own is for the service:
// started with the helper's argument, it runs the transaction before the tests' main.
__attribute__((constructor)) void runAsFilterHelper(int argc, char** argv, char**) {
  // Runs before main only when the binary gets exactly the helper argument, so the packet filter
  // can start this test binary as its helper.
  if (argc == 2 && std::string(argv[1]) == NftablesPacketFilter::helperMode) {
    NftablesTransaction::runHelper();
  }
}

}  // namespace

// IPv4 only unless `dualStack`, which adds an IPv6 address, default route and resolver alongside.
TunnelNetworkSettings plan(bool dualStack) {
  TunnelNetworkSettings settings;
  settings.serverAddress = TunnelTestNamespaces::serverIPv4;
  settings.serverPort = TunnelTestNamespaces::serverPort;
  settings.mtu = 1400;
  settings.addresses = {{"10.8.0.2", 24}};
  settings.includedRoutes = {{"0.0.0.0", 0}};
  settings.resolvers = {"10.8.0.1"};
  if (dualStack) {
    settings.addresses.push_back({"fd00:8::2", 64});
    settings.includedRoutes.push_back({"::", 0});
    settings.resolvers.push_back("fd00:8::1");
  }
  return settings;
}

void TunnelNetworkNamespaceTest::SetUp() {
  if (::geteuid() != 0) TESK_PREREQUISITE_MISSING() << "needs root to make network namespaces";
  if (!TunnelTestNamespaces::run("ip -V") || !TunnelTestNamespaces::run("nft --version")) {
    TESK_PREREQUISITE_MISSING() << "needs iproute2 and nftables";
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0)
    TESK_PREREQUISITE_MISSING() << "needs /dev/net/tun (the TUN driver's device)";
  namespaces_ = std::make_unique<TunnelTestNamespaces>();
  ASSERT_EQ(namespaces_->failure(), "");
  // The pid in the name keeps concurrent test processes apart; remove_all clears leftovers of an
  // earlier run with the same pid.
  root_ = fs::temp_directory_path() / ("tesk-tunnel-ns-" + std::to_string(::getpid()));
  fs::remove_all(root_);
  fs::create_directories(root_ / "state");
  fs::create_directories(root_ / "etc");
  std::ofstream(resolvConf()) << "# the machine's own\nnameserver 192.0.2.53\n";
}

void TunnelNetworkNamespaceTest::TearDown() {
  namespaces_.reset();
  // root_ stays empty if SetUp stopped before setting it, and then nothing is removed.
  if (!root_.empty()) fs::remove_all(root_);
}

std::string TunnelNetworkNamespaceTest::snapshot() const {
  std::string text = namespaces_->dump();
  // A symlinked resolv.conf is reported by its target instead of its contents, so replacing the
  // file with a link shows in the snapshot.
  if (fs::is_symlink(resolvConf())) {
    return text + "resolv.conf -> " + fs::read_symlink(resolvConf()).string() + "\n";
  }
  std::ifstream in(resolvConf(), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return text + "resolv.conf:\n" + bytes.str();
}

}  // namespace tesk::platform
