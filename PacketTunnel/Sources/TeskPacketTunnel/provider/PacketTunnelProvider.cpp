#include "TeskPacketTunnel/provider/PacketTunnelProvider.hpp"

#include <asio/post.hpp>

#include <sstream>
#include <utility>

#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {
using State = OVTunnelRuntime::State;

PlatformError plain(OVFailure::Kind kind) {
  return platformError(OVFailure(kind));
}
}  // namespace

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::make(TunnelProviderContext context,
                                                                 Dependencies dependencies) {
  return std::shared_ptr<PacketTunnelProvider>(
      new PacketTunnelProvider(std::move(context), std::move(dependencies)));
}

PacketTunnelProvider::PacketTunnelProvider(TunnelProviderContext context, Dependencies dependencies)
    : context_(std::move(context)),
      deps_(std::move(dependencies)),
      lifecycle_("TeskVPN", "tunnel-lifecycle") {}

PacketTunnelProvider::~PacketTunnelProvider() {
  if (pathMonitor_) pathMonitor_->cancel();
  if (filterWatch_) filterWatch_->cancel();
  healthTask_.cancel();
  closeFlow();
}

std::uint16_t PacketTunnelProvider::remotePort(const std::string& profile) {
  std::istringstream lines(profile);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string keyword, host, port;
    if (!(words >> keyword >> host >> port) || keyword != "remote") continue;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return 0;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
  }
  return 0;
}

PlatformError PacketTunnelProvider::stopCodeError(std::int64_t code,
                                                  const std::string& attemptID) const {
  return PlatformError(std::string(OVRecoveryPolicy::providerDomain), code, attemptID);
}

Async<void> PacketTunnelProvider::startTunnel(std::optional<OVStartOptions::Dictionary> options) {
  auto self = shared_from_this();
  // 1. A held runtime refuses every start, also one left needing cleanup.
  if (runtime_) throw plain(OVFailure::Kind::unavailable);
  // 2. Only the configuration the application writes.
  const auto& configuration = context_.configuration;
  if (!configuration.includeAllNetworks || configuration.excludeLocalNetworks) {
    throw plain(OVFailure::Kind::unavailable);
  }
  // 3. The material, checked in full again; any failure is invalid material.
  OVMaterial material;
  try {
    material = OVStartOptions::decode(options, deps_.clock->now());
  } catch (...) {
    throw plain(OVFailure::Kind::invalidMaterial);
  }
  // 4. The attempt id: the text under "attemptID", else empty.
  std::string attemptID;
  if (options) {
    auto it = options->find(OVStartOptions::attemptIDKey);
    if (it != options->end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) attemptID = *text;
    }
  }
  // The network readies now what its apply needs before the server's settings come (a process
  // forked for the leak blocking), while no thread of this connect runs yet; what the apply
  // does not take goes when this start ends, whichever way.
  const std::shared_ptr<void> prepared = deps_.network->prepare();
  engine_ = deps_.makeEngine();
  auto driver = engine_.driver;
  auto system = std::make_shared<AppleTunnelSystem>(std::weak_ptr<TunnelPlatformAccess>(self),
                                                    remotePort(material.profile),
                                                    [driver] { driver->stop(); });
  auto runtime = OVTunnelRuntime::make(deps_.executor, driver, system, *deps_.clock);
  runtime_ = runtime;
  trafficSystem_ = system;
  trafficAttemptID_ = attemptID;
  lifecycle_.notice("Tunnel start");
  monitorPhysicalPath(runtime, attemptID);

  std::exception_ptr failure;
  try {
    co_await runtime->start(std::move(material));
  } catch (...) {
    failure = std::current_exception();
  }
  // 5. A failed start, or one that succeeded after the path changed.
  if (failure || networkChanged_) {
    stopPathMonitor();
    std::int64_t code;
    // The network layer's error under the engine's flags: which step failed, and its errno.
    std::optional<PlatformError> networkError;
    std::string networkStep;
    const auto stage = runtime->failureStage();
    if (runtime->state() == State::cleanupRequired) {
      code = 200;
    } else if (networkChanged_) {
      code = 3001;
    } else if (stage == OVTunnelRuntime::FailureStage::planValidation ||
               stage == OVTunnelRuntime::FailureStage::platformInstallation) {
      // The runtime refused the plan itself. The engine then fails too, for want of a
      // descriptor, or ends as stopped, whichever it sees first: its code is no cause.
      code = 100 + static_cast<std::int64_t>(stage);
      if (const std::exception_ptr refusal = runtime->installationError()) {
        try {
          std::rethrow_exception(refusal);
        } catch (const platform::TunnelNetworkError& failure) {
          code = networkStopCode(failure);
          networkError = static_cast<const PlatformError&>(failure);
          networkStep = std::string(platform::nameOf(failure.part())) + " errno " +
                        std::to_string(failure.errorNumber());
        } catch (...) {
        }
      }
    } else if (!runtime->nativeFailureCode()) {
      code = 100 + static_cast<std::int64_t>(stage);
    } else {
      code = 1000 + *runtime->nativeFailureCode();
    }
    const PlatformError inner("TeskVPN.OVErrorFlags", engine_.errorFlags ? engine_.errorFlags() : 0,
                              std::nullopt, networkError);
    const PlatformError middle("TeskVPN.OVProgressFlags",
                               engine_.progressFlags ? engine_.progressFlags() : 0, std::nullopt,
                               inner);
    PlatformError error(std::string(OVRecoveryPolicy::providerDomain), code, attemptID, middle);
    if (networkError) {
      lifecycle_.error("Tunnel start failed with code ", code, ": the network set-up failed at ",
                       networkStep);
    } else {
      lifecycle_.notice("Tunnel start failed with code ", code);
    }
    if (runtime->state() != State::cleanupRequired && runtime_ == runtime) runtime_.reset();
    throw error;
  }
  // 6. Up: the leak blocking's watch, the health checks, then the engine-end observer.
  watchLeakBlocking(runtime, attemptID);
  armHealthChecks(runtime, attemptID);
  std::weak_ptr<PacketTunnelProvider> weakSelf = self;
  std::weak_ptr<OVTunnelRuntime> weakRuntime = runtime;
  observation_ = runtime->observeState([weakSelf, weakRuntime, attemptID](State state) {
    auto provider = weakSelf.lock();
    auto held = weakRuntime.lock();
    if (provider && held) provider->observe(held, state, attemptID);
  });
}

void PacketTunnelProvider::observe(const std::shared_ptr<OVTunnelRuntime>& runtime, State state,
                                   const std::string& attemptID) {
  if (state == State::stopping) setReasserting(true);
  if (state == State::connected) setReasserting(false);
  if (state != State::failed && state != State::cleanupRequired) return;
  const bool pathChanged = networkChanged_ || networkPolicy_.awaitingHealthyPath;
  const auto native = runtime->nativeFailureCode();
  const std::int64_t code = OVRecoveryPolicy::terminationCode(state == State::cleanupRequired,
                                                              pathChanged, native, false);
  lifecycle_.notice("Engine ended stage=", static_cast<long>(runtime->failureStage()),
                    " native=", native ? *native : -1, " termination=", code);
  cancelTunnel(stopCodeError(code, attemptID));
}

Async<void> PacketTunnelProvider::stopTunnel(TunnelStopReason reason) {
  auto self = shared_from_this();
  stopPathMonitor();
  stopLeakBlockingWatch();
  observation_.reset();
  trafficAttemptID_.reset();
  lifecycle_.notice("System stop callback reason=", static_cast<long>(reason));
  // The stop holds the runtime until it has ended.
  if (auto runtime = runtime_) {
    try {
      co_await runtime->finishSystemStop();
      if (runtime_ == runtime) {
        runtime_.reset();
        trafficSystem_.reset();
      }
    } catch (...) {
      lifecycle_.error("System stop cleanup unconfirmed");
      cancelTunnel(plain(OVFailure::Kind::cleanupFailed));
    }
  } else {
    trafficSystem_.reset();
  }
  if (!runtime_) closeFlow();
}

Async<std::optional<std::string>> PacketTunnelProvider::handleAppMessage(std::string message) {
  auto self = shared_from_this();
  const auto requested = OVTrafficSnapshot::requestedAttempt(message);
  if (!requested || !trafficAttemptID_ || *trafficAttemptID_ != *requested) co_return std::nullopt;
  if (!runtime_ || runtime_->state() != State::connected || !trafficSystem_) co_return std::nullopt;
  auto bridge = trafficSystem_->bridge();
  if (!bridge) co_return std::nullopt;
  auto snapshot = bridge->traffic(*requested);
  if (!snapshot) co_return std::nullopt;
  // Where the path lost packets, so that a lossy tunnel tells itself apart from a lossy network.
  snapshot->drops["bridge.runtDrops"] = bridge->droppedRunts();
  if (engine_.dropCounters) {
    for (const auto& [name, count] : engine_.dropCounters())
      snapshot->drops["engine." + name] = count;
  }
  if (flow_) {
    for (const auto& [name, count] : flow_->dropCounters()) snapshot->drops["flow." + name] = count;
  }
  co_return snapshot->encode();
}

std::shared_ptr<platform::PacketFlow> PacketTunnelProvider::packetFlow() {
  if (!flow_) flow_ = deps_.openFlow();
  return flow_;
}

Async<void> PacketTunnelProvider::setTunnelNetworkSettings(
    std::optional<platform::TunnelNetworkSettings> settings) {
  if (settings) {
    auto flow = packetFlow();
    deps_.network->apply(*settings,
                         platform::TunnelDevice{flow->deviceName(), flow->interfaceIndex()});
  } else {
    deps_.network->remove();
  }
  co_return;
}

void PacketTunnelProvider::closeFlow() {
  if (flow_) {
    flow_->close();
    flow_.reset();
  }
}

void PacketTunnelProvider::cancelTunnel(std::optional<PlatformError> error) {
  if (auto host = context_.host.lock()) host->cancelTunnel(std::move(error));
}

void PacketTunnelProvider::setReasserting(bool on) {
  if (auto host = context_.host.lock()) host->setReasserting(on);
}

// MARK: physical path

void PacketTunnelProvider::monitorPhysicalPath(const std::shared_ptr<OVTunnelRuntime>& runtime,
                                               const std::string& attemptID) {
  stopPathMonitor();
  networkPolicy_ = OVNetworkChangePolicy{};
  networkChanged_ = false;
  if (!deps_.makePathMonitor) return;
  const std::uint64_t generation = pathGeneration_;
  pathMonitor_ = deps_.makePathMonitor();
  std::weak_ptr<PacketTunnelProvider> weakSelf = shared_from_this();
  std::weak_ptr<OVTunnelRuntime> weakRuntime = runtime;
  Executor executor = deps_.executor;
  pathMonitor_->start("brenn.teskvpn.ov.path", [=](const platform::NetworkPath& path) {
    const bool available = path.satisfied;
    auto interfaces = OVNetworkChangePolicy::interfacesOf(path);
    asio::post(executor, [=] {
      if (auto provider = weakSelf.lock()) {
        provider->pathUpdate(weakRuntime, generation, attemptID, available, interfaces);
      }
    });
  });
}

void PacketTunnelProvider::pathUpdate(const std::weak_ptr<OVTunnelRuntime>& weakRuntime,
                                      std::uint64_t generation, const std::string& attemptID,
                                      bool available,
                                      OVNetworkChangePolicy::Interfaces interfaces) {
  auto runtime = weakRuntime.lock();
  if (!runtime || runtime != runtime_ || generation != pathGeneration_ || networkChanged_) return;
  const State state = runtime->state();
  if (state != State::idle && state != State::connecting && state != State::connected) return;
  physicalAvailable_ = available;
  if (!networkPolicy_.observe(available, interfaces, state == State::connected)) return;
  lifecycle_.notice("Path changed during tunnel startup");
  networkChanged_ = true;
  stopPathMonitor();
  setReasserting(true);
  observation_.reset();
  // The task holds the provider until it ends; nothing needs its handle.
  spawn(deps_.executor, pathChangeStop(runtime, attemptID));
}

// Releases nothing. Spawned on the executor's own thread, this runs at once up to its first wait,
// the runtime's stop, which waits for the run's end; the run's end resumes the start before it
// ends that wait. So the start has ended by the time this goes on, and its failure path has
// released the runtime unless it needs its cleanup: a runtime still held here needs it and stays
// held, so that later starts are refused until a system stop has finished it.
Async<void> PacketTunnelProvider::pathChangeStop(std::shared_ptr<OVTunnelRuntime> runtime,
                                                 std::string attemptID) {
  auto self = shared_from_this();
  co_await runtime->stop();
  if (trafficAttemptID_ != attemptID || runtime_ != runtime) co_return;
  const bool cleanup = runtime->state() == State::cleanupRequired;
  PlatformError error =
      cleanup ? plain(OVFailure::Kind::cleanupFailed) : stopCodeError(3001, attemptID);
  setReasserting(false);
  cancelTunnel(std::move(error));
}

void PacketTunnelProvider::stopPathMonitor() {
  stopHealthChecks();
  ++pathGeneration_;
  if (pathMonitor_) {
    pathMonitor_->cancel();
    pathMonitor_.reset();
  }
}

}  // namespace tesk
