#include "Testing/SimulatedTunnelService.hpp"

#include <asio/post.hpp>
#include <cerrno>
#include <stdexcept>

#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskCore/support/Task.hpp"

namespace tesk::testing {

namespace {
constexpr long long kUnreachable = platform::vpnstatus::unreachable;
bool isDown(long long raw) {
  return raw == 0 || raw == 1;
}
PlatformError unreachableError() {
  return PlatformError("NSPOSIXErrorDomain", ECONNREFUSED);
}
PlatformError invalidConfigurationError() {
  return PlatformError("NEVPNErrorDomain", 1);
}
}  // namespace

SimulatedStart SimulatedStart::connects(double after) {
  return SimulatedStart{{}, {{0, 2, {}}, {after, 3, {}}}, {}};
}
SimulatedStart SimulatedStart::fails(std::int64_t stopCode, double after) {
  return SimulatedStart{{}, {{0, 2, {}}, {after, 1, stopCode}}, {}};
}
SimulatedStart SimulatedStart::hangs() {
  return SimulatedStart{{}, {{0, 2, {}}}, {}};
}
SimulatedStart SimulatedStart::refused(PlatformError error) {
  return SimulatedStart{std::move(error), {}, {}};
}

// The identifier a manager has once saved; shared with its connection.
struct IdentifierCell {
  std::string value;
};

class SimulatedTunnelService::Connection final : public platform::VPNConnection {
 public:
  Connection(std::weak_ptr<SimulatedTunnelService> service, std::shared_ptr<IdentifierCell> id)
      : service_(std::move(service)), id_(std::move(id)) {}

  long long status() const override {
    auto service = service_.lock();
    if (!service || !service->reachable_) return kUnreachable;
    auto* saved = service->find(id_->value);
    return saved ? saved->status : 0;
  }

  Async<void> startTunnel(platform::VPNStartOptions options) override {
    auto service = service_.lock();
    if (!service) throw unreachableError();
    service->requireReachable();
    auto* saved = service->find(id_->value);
    if (!saved) throw invalidConfigurationError();
    service->startOptions.push_back(options);
    SimulatedStart script = service->defaultStart;
    if (!service->starts.empty()) {
      script = std::move(service->starts.front());
      service->starts.pop_front();
    }
    if (script.refusal) throw *script.refusal;
    std::string attemptID;
    if (auto it = options.find("attemptID"); it != options.end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) attemptID = *text;
    }
    const auto generation = service->bumpGeneration(id_->value);
    service->runningAttempt_[id_->value] = attemptID;
    service->play(id_->value, std::move(script), attemptID, generation);
    co_return;
  }

  void stopTunnel() override {
    auto service = service_.lock();
    if (!service || !service->reachable_) return;  // lost on the way
    service->stopRequests++;
    auto* saved = service->find(id_->value);
    if (!saved) return;
    const auto generation = service->bumpGeneration(id_->value);
    if (service->stopHangs || isDown(saved->status)) return;
    saved->status = 5;
    const std::string id = id_->value;
    const double seconds = service->stopSeconds;
    service->scripts_[id] =
        spawn(service->executor_, [service, id, seconds, generation]() -> Async<void> {
          co_await service->clock_.sleep(seconds);
          if (service->generations_[id] != generation) co_return;
          if (auto* entry = service->find(id)) entry->status = 1;
        });
  }

  Async<std::optional<PlatformError>> fetchLastDisconnectError() override {
    auto service = service_.lock();
    if (!service || !service->reachable_) co_return std::nullopt;
    auto* saved = service->find(id_->value);
    co_return saved ? saved->lastDisconnectError : std::nullopt;
  }

  platform::VPNMessageSender messageSender() override {
    return [weak = service_, id = id_](const std::string& message,
                                       std::function<void(std::optional<std::string>)> onReply) {
      auto service = weak.lock();
      if (!service || !service->reachable_) return false;
      service->messages.push_back(message);
      if (service->trafficSilent) return true;
      std::optional<std::string> reply = service->trafficReplyOverride;
      if (!reply) {
        const auto requested = OVTrafficSnapshot::requestedAttempt(message);
        const auto running = service->runningAttempt_.find(id->value);
        if (requested && running != service->runningAttempt_.end() && running->second == *requested)
          reply = OVTrafficSnapshot(*requested, service->uploadedBytes, service->downloadedBytes)
                      .encode();
      }
      asio::post(service->executor_, [onReply = std::move(onReply), reply] { onReply(reply); });
      return true;
    };
  }

 private:
  std::weak_ptr<SimulatedTunnelService> service_;
  std::shared_ptr<IdentifierCell> id_;
};

class SimulatedTunnelService::Manager final : public platform::VPNManager {
 public:
  Manager(std::weak_ptr<SimulatedTunnelService> service, std::string identifier)
      : id_(std::make_shared<IdentifierCell>(IdentifierCell{std::move(identifier)})),
        connection_(std::make_shared<Connection>(std::move(service), id_)) {}

  std::string identifier() const override { return id_->value; }
  std::shared_ptr<platform::VPNConnection> connection() const override { return connection_; }
  void assign(std::string identifier) { id_->value = std::move(identifier); }

 private:
  std::shared_ptr<IdentifierCell> id_;
  std::shared_ptr<Connection> connection_;
};

class SimulatedTunnelService::Preferences final : public platform::VPNPreferences {
 public:
  explicit Preferences(std::weak_ptr<SimulatedTunnelService> service)
      : service_(std::move(service)) {}

  Async<std::vector<std::shared_ptr<platform::VPNManager>>> loadAll() override {
    auto service = lock();
    if (service->loadFailure) throw *service->loadFailure;
    std::vector<std::shared_ptr<platform::VPNManager>> result;
    for (const auto& saved : service->saved_) {
      auto manager = std::make_shared<Manager>(service_, saved.identifier);
      manager->configuration = saved.configuration;
      result.push_back(std::move(manager));
    }
    co_return result;
  }

  std::shared_ptr<platform::VPNManager> makeManager() override {
    return std::make_shared<Manager>(service_, std::string());
  }

  Async<void> save(platform::VPNManager& manager) override {
    auto service = lock();
    service->saves++;
    if (manager.identifier().empty()) {
      const auto id = service->addConfiguration(manager.configuration, 1);
      dynamic_cast<Manager&>(manager).assign(id);
      co_return;
    }
    auto* saved = service->find(manager.identifier());
    if (!saved) throw invalidConfigurationError();
    saved->configuration = manager.configuration;
  }

  Async<void> reload(platform::VPNManager& manager) override {
    auto service = lock();
    auto* saved = service->find(manager.identifier());
    if (!saved) throw invalidConfigurationError();
    manager.configuration = saved->configuration;
    co_return;
  }

  Async<void> remove(platform::VPNManager& manager) override {
    auto service = lock();
    auto* saved = service->find(manager.identifier());
    if (!saved) throw invalidConfigurationError();
    if (!isDown(saved->status)) throw PlatformError("NEVPNErrorDomain", 5);
    std::erase_if(service->saved_,
                  [&](const Saved& entry) { return entry.identifier == manager.identifier(); });
    co_return;
  }

 private:
  std::shared_ptr<SimulatedTunnelService> lock() const {
    auto service = service_.lock();
    if (!service) throw unreachableError();
    service->requireReachable();
    return service;
  }

  std::weak_ptr<SimulatedTunnelService> service_;
};

std::shared_ptr<SimulatedTunnelService> SimulatedTunnelService::make(Executor executor,
                                                                     VirtualClock& clock) {
  return std::shared_ptr<SimulatedTunnelService>(
      new SimulatedTunnelService(std::move(executor), clock));
}

SimulatedTunnelService::SimulatedTunnelService(Executor executor, VirtualClock& clock)
    : executor_(std::move(executor)), clock_(clock) {}

std::shared_ptr<platform::VPNPreferences> SimulatedTunnelService::preferences() {
  return std::make_shared<Preferences>(weak_from_this());
}

std::string SimulatedTunnelService::addConfiguration(platform::VPNConfiguration configuration,
                                                     long long status) {
  std::string id = "configuration-" + std::to_string(nextIdentifier_++);
  saved_.push_back(Saved{id, std::move(configuration), status, std::nullopt});
  return id;
}

SimulatedTunnelService::Saved* SimulatedTunnelService::find(const std::string& identifier) {
  for (auto& saved : saved_) {
    if (saved.identifier == identifier) return &saved;
  }
  return nullptr;
}

void SimulatedTunnelService::setStatus(const std::string& identifier, long long status) {
  if (auto* saved = find(identifier)) saved->status = status;
}

PlatformError SimulatedTunnelService::stopError(std::int64_t stopCode,
                                                const std::string& attemptID) {
  PlatformError errorFlags("TeskVPN.OVErrorFlags", 0x10);
  PlatformError progress("TeskVPN.OVProgressFlags", 0x3, std::nullopt, errorFlags);
  return PlatformError("TeskVPN.OVProvider", stopCode, attemptID, progress);
}

void SimulatedTunnelService::endTunnel(const std::string& identifier, std::int64_t stopCode,
                                       const std::string& attemptID) {
  bumpGeneration(identifier);
  if (auto* saved = find(identifier)) {
    saved->status = 1;
    saved->lastDisconnectError = stopError(stopCode, attemptID);
  }
}

void SimulatedTunnelService::setLastDisconnectError(const std::string& identifier,
                                                    std::optional<PlatformError> error) {
  if (auto* saved = find(identifier)) saved->lastDisconnectError = std::move(error);
}

void SimulatedTunnelService::dropConnection() {
  reachable_ = false;
}
void SimulatedTunnelService::restore() {
  reachable_ = true;
}

void SimulatedTunnelService::requireReachable() const {
  if (!reachable_) throw unreachableError();
}

std::uint64_t SimulatedTunnelService::bumpGeneration(const std::string& identifier) {
  // The script or stop still running for the configuration is over; ending its wait leaves no
  // task behind when the test ends.
  if (auto it = scripts_.find(identifier); it != scripts_.end()) {
    it->second.cancel();
    scripts_.erase(it);
  }
  return ++generations_[identifier];
}

void SimulatedTunnelService::play(const std::string& identifier, SimulatedStart script,
                                  std::string attemptID, std::uint64_t generation) {
  auto self = shared_from_this();
  const double startedAt = clock_.now();
  // Steps due at once apply before the start request returns, as the service's own do.
  std::size_t immediate = 0;
  while (immediate < script.steps.size() && script.steps[immediate].at <= 0) {
    const auto& step = script.steps[immediate++];
    if (auto* saved = find(identifier)) {
      saved->status = step.status;
      if (step.stopCode)
        saved->lastDisconnectError =
            stopError(*step.stopCode, script.tag ? *script.tag : attemptID);
    }
  }
  script.steps.erase(script.steps.begin(), script.steps.begin() + immediate);
  if (script.steps.empty()) return;
  scripts_[identifier] = spawn(
      executor_, [self, identifier, script, attemptID, generation, startedAt]() -> Async<void> {
        for (const auto& step : script.steps) {
          const double wait = startedAt + step.at - self->clock_.now();
          if (wait > 0) co_await self->clock_.sleep(wait);
          if (self->generations_[identifier] != generation) co_return;
          auto* saved = self->find(identifier);
          if (!saved) co_return;
          saved->status = step.status;
          if (step.stopCode)
            saved->lastDisconnectError =
                stopError(*step.stopCode, script.tag ? *script.tag : attemptID);
        }
      });
}

}  // namespace tesk::testing
