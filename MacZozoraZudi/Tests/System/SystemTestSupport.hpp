// Shared set-up of the system-integration tests: a tunnel client over the simulated service, a
// scratch documents folder and admitted material.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "Testing/FakePathMonitor.hpp"
#include "Testing/SimulatedTunnelService.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk::testing {

// A folder removed with everything in it when the test ends.
class ScratchFolder {
 public:
  // mkdtemp creates the folder and rewrites the XXXXXX in the buffer in place with a unique
  // suffix, so `pattern` must stay a writable string whose data() is passed.
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-sys-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchFolder() {
    // The error_code overload keeps the destructor from throwing if the folder is already gone or
    // cannot be removed.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  // Binary mode passes the bytes through unchanged, so tests can compare the contents exactly.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline platform::VPNConfiguration foreignConfiguration() {
  platform::VPNConfiguration configuration;
  // The provider identifier differs from MacAppIdentity::providerID, so ownedID() never picks this
  // configuration.
  configuration.providerBundleIdentifier = "org.example.other.PacketTunnel";
  configuration.localizedDescription = "other";
  return configuration;
}

inline platform::VPNConfiguration ownedConfiguration() {
  platform::VPNConfiguration configuration;
  // Uses the client's own provider identifier, so once saved it is the one ownedID() finds.
  configuration.providerBundleIdentifier = MacAppIdentity::providerID;
  configuration.localizedDescription = "old";
  return configuration;
}

// Public throughout, so a table-driven test can build one harness per case.
class TunnelClientHarness : public VirtualTimeHarness {
 public:
  using VirtualTimeHarness::clock;
  using VirtualTimeHarness::finish;
  using VirtualTimeHarness::io;
  using VirtualTimeHarness::outcome;
  using VirtualTimeHarness::outcomeOf;
  using VirtualTimeHarness::runUntil;

  TunnelClientHarness() {
    // The service must exist before makeClient(), which reads service->preferences(); the path is
    // set to satisfied Wi-Fi before the client is built.
    service = SimulatedTunnelService::make(io.get_executor(), clock);
    paths.setCurrent(FakePathMonitor::satisfied({platform::InterfaceKind::wifi}));
    client = makeClient();
  }

  std::shared_ptr<MacOVTunnelClient> makeClient(
      std::string bundleIdentifier = MacAppIdentity::containerID) {
    MacOVTunnelClient::Environment env;
    env.executor = io.get_executor();
    env.clock = &clock;
    // Overwritten on every call, so after a second makeClient() this field holds the newest
    // client's preferences.
    preferences = service->preferences();
    env.preferences = preferences;
    // Counts each activation and, when a test has set activationFailure, throws it instead of
    // finishing.
    env.activateExtension = [this]() -> Async<void> {
      activations++;
      if (activationFailure) std::rethrow_exception(activationFailure);
      co_return;
    };
    env.pathMonitors = paths.factory();
    // Reads documentsAvailable at call time, so a test can withdraw the folder after the client
    // exists and the next lookup gets nullopt.
    env.documentsDirectory = [this]() -> std::optional<std::filesystem::path> {
      return documentsAvailable ? std::optional(documents.path()) : std::nullopt;
    };
    env.bundleIdentifier = std::move(bundleIdentifier);
    return MacOVTunnelClient::make(std::move(env));
  }

  std::shared_ptr<OVTicketLease> lease(double lifetime = 60) {
    OVMaterial material;
    material.serverID = "kr-1";
    material.profile = "client\n";
    material.sessionName = "tesktcp-0123";
    material.ticket = std::string(43, 'T');
    // The deadline is relative to virtual time: at clock time 100 the default lifetime gives a
    // deadline of 160.
    material.deadline = clock.now() + lifetime;
    return std::make_shared<OVTicketLease>(material);
  }

  std::string prepare() {
    // The lambda captures the client pointer by value, so the coroutine keeps that client alive
    // while outcome() runs it, even if `client` is replaced.
    return outcome([c = client]() -> Async<void> { co_await c->prepare(); });
  }
  std::string start(std::shared_ptr<OVTicketLease> l) {
    return outcome([c = client, l]() -> Async<void> { co_await c->start(l); });
  }
  std::string stop() {
    return outcome([c = client]() -> Async<void> { co_await c->stop(); });
  }

  std::filesystem::path diagnosticsFile() const { return documents.path() / "ov-diagnostic.json"; }
  bool hasDiagnostics() const { return std::filesystem::exists(diagnosticsFile()); }
  // The identifier of the one saved configuration the client owns.
  std::string ownedID() const {
    // Returns the first saved entry with the client's provider identifier, or an empty string when
    // there is none.
    for (const auto& saved : service->saved())
      if (saved.configuration.providerBundleIdentifier == MacAppIdentity::providerID)
        return saved.identifier;
    return {};
  }

  static std::string failure(const OVFailure& f) {
    // Wraps the failure as an exception_ptr so describeError produces the text a thrown failure
    // would produce, for comparison with outcome strings.
    return describeError(std::make_exception_ptr(f));
  }

  FakePathMonitor paths;
  std::shared_ptr<SimulatedTunnelService> service;
  std::shared_ptr<platform::VPNPreferences> preferences;  // the newest client's
  std::shared_ptr<MacOVTunnelClient> client;
  ScratchFolder documents;
  bool documentsAvailable = true;
  int activations = 0;
  std::exception_ptr activationFailure;
};

}  // namespace tesk::testing
