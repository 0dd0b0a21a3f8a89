#include "TeskPacketTunnel/host/TunnelHost.hpp"

#include <system_error>
#include <utility>

#include "TeskCore/openvpn/OVNetworkStopCode.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"
#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"

namespace tesk {

namespace {

using platform::TunnelConfiguration;
using platform::TunnelStatus;

constexpr std::int64_t raw(TunnelStatus status) {
  return static_cast<std::int64_t>(status);
}

OVStartOptions::Dictionary dictionaryOf(const platform::TunnelStartOptions& options) {
  OVStartOptions::Dictionary out;
  for (const auto& [key, value] : options.values) {
    if (const auto* data = std::get_if<platform::TunnelOptionData>(&value)) {
      out.emplace(key, OVStartOptions::Data{data->bytes});
    } else {
      out.emplace(key, std::get<std::string>(value));
    }
  }
  return out;
}

// The text under "attemptID", else empty, as the provider reads it.
std::string attemptIDOf(const platform::TunnelStartOptions& options) {
  const auto it = options.values.find(std::string(OVStartOptions::attemptIDKey));
  if (it == options.values.end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

}  // namespace

std::shared_ptr<TunnelHost> TunnelHost::make(Executor executor, TunnelConfigurationStore& store,
                                             TunnelProviderFactory factory) {
  return std::shared_ptr<TunnelHost>(
      new TunnelHost(std::move(executor), store, std::move(factory)));
}

TunnelHost::TunnelHost(Executor executor, TunnelConfigurationStore& store,
                       TunnelProviderFactory factory)
    : executor_(std::move(executor)),
      store_(store),
      factory_(std::move(factory)),
      log_("TeskVPN", "tunnel-lifecycle") {}

std::vector<platform::ConfigurationEntry> TunnelHost::configurations() const {
  std::vector<platform::ConfigurationEntry> out;
  for (const auto& c : store_.configurations()) out.push_back({c, status(c.id)});
  return out;
}

TunnelConfiguration TunnelHost::save(TunnelConfiguration configuration,
                                     std::optional<uid_t> owner) {
  try {
    return store_.save(std::move(configuration), owner);
  } catch (const TunnelConfigurationStoreError& error) {
    log_.error("Configuration not saved: ", error.what());
    switch (error.kind()) {
      case TunnelConfigurationStoreError::Kind::unknownConfiguration:
        throw refusal(TunnelServiceRefusal::unknownConfiguration);
      case TunnelConfigurationStoreError::Kind::full:
        throw refusal(TunnelServiceRefusal::storeFull);
      case TunnelConfigurationStoreError::Kind::readOnly:
        throw refusal(TunnelServiceRefusal::storeReadOnly);
      case TunnelConfigurationStoreError::Kind::io:
        break;
    }
    throw refusal(TunnelServiceRefusal::storeFailed);
  }
}

void TunnelHost::remove(const std::string& configurationID) {
  if (!store_.find(configurationID)) throw refusal(TunnelServiceRefusal::unknownConfiguration);
  if (provider_ && activeID_ == configurationID) throw refusal(TunnelServiceRefusal::notDown);
  try {
    store_.remove(configurationID);
  } catch (const TunnelConfigurationStoreError& error) {
    log_.error("Configuration not removed: ", error.what());
    throw refusal(error.kind() == TunnelConfigurationStoreError::Kind::readOnly
                      ? TunnelServiceRefusal::storeReadOnly
                      : TunnelServiceRefusal::storeFailed);
  }
  lastErrors_.erase(configurationID);
  stopsRequested_.erase(configurationID);
}

void TunnelHost::start(const std::string& configurationID,
                       const platform::TunnelStartOptions& options) {
  const TunnelConfiguration* configuration = store_.find(configurationID);
  if (!configuration) throw refusal(TunnelServiceRefusal::unknownConfiguration);
  if (!configuration->enabled) throw refusal(TunnelServiceRefusal::disabledConfiguration);
  if (provider_) {
    throw refusal(activeID_ == configurationID ? TunnelServiceRefusal::notDown
                                               : TunnelServiceRefusal::anotherTunnelActive);
  }
  if (!keptTask_.done()) throw refusal(TunnelServiceRefusal::notDown);
  if (!kept_ && startPrecondition_) {
    if (const std::optional<PlatformError> reason = startPrecondition_()) {
      log_.error("Tunnel start refused: the network state of an earlier run is not restored (",
                 reason->what(), ")");
      std::optional<PlatformError> cause;
      if (reason->underlying()) cause = *reason->underlying();
      lastErrors_.insert_or_assign(
          configurationID,
          PlatformError(reason->domain(), reason->code(), attemptIDOf(options), std::move(cause)));
      throw refusal(TunnelServiceRefusal::networkNotRestored, *reason);
    }
  }

  // A kept provider takes the start only to retry its cleanup first (runStart).
  std::shared_ptr<TunnelProvider> provider = std::exchange(kept_, nullptr);
  const bool retryKept = provider != nullptr;
  if (!provider) provider = factory_(TunnelProviderContext{*configuration, weak_from_this()});
  activeID_ = configurationID;
  provider_ = provider;
  ending_ = false;
  stopRequested_ = false;
  reasserting_ = false;
  startFailed_ = false;
  log_.notice("Tunnel start requested");
  setStatus(raw(TunnelStatus::connecting));
  std::optional<OVStartOptions::Dictionary> dictionary;
  if (!options.values.empty()) dictionary = dictionaryOf(options);
  startTask_ = spawn(executor_, runStart(provider, std::move(dictionary),
                                         retryKept ? std::optional(*configuration) : std::nullopt,
                                         attemptIDOf(options)));
}

Async<void> TunnelHost::startPrepared(std::string configurationID,
                                      platform::TunnelStartOptions options) {
  auto self = shared_from_this();
  const TunnelConfiguration* configuration = store_.find(configurationID);
  if (startPreparation_ && startPrecondition_ && configuration && configuration->enabled &&
      !provider_ && !kept_ && keptTask_.done()) {
    const std::uint64_t stopsBefore = stopsRequested_[configurationID];
    co_await startPreparation_();
    // A stop asked for meanwhile found no tunnel to end: it ends this start, which would
    // otherwise bring up a tunnel nobody wants any more (the application may have quit).
    if (stopsRequested_[configurationID] != stopsBefore) {
      log_.notice("Tunnel start dropped: a stop came while it waited for the restore");
      throw refusal(TunnelServiceRefusal::stoppedBeforeStart);
    }
  }
  start(configurationID, options);
}

Async<void> TunnelHost::runStart(std::shared_ptr<TunnelProvider> provider,
                                 std::optional<OVStartOptions::Dictionary> options,
                                 std::optional<TunnelConfiguration> retryKept,
                                 std::string attemptID) {
  auto self = shared_from_this();
  if (retryKept) {
    // The kept provider's cleanup is retried first: once it succeeds, a new provider takes this
    // start, so the first start after the cause is gone connects.
    retryingKept_ = true;
    keptFailure_.reset();
    co_await provider->stopTunnel(TunnelStopReason::userInitiated);
    retryingKept_ = false;
    if (ending_ || provider_ != provider) co_return;
    if (provider->holdsRuntime()) {
      // Still failing: the start ends here as one refused over what an earlier tunnel left
      // installed, the same code as a start refused while the start-up restore fails. The
      // retry was this start's stop; the provider stays kept.
      log_.error("Tunnel start refused: the kept provider's cleanup failed again");
      lastErrors_.insert_or_assign(
          activeID_, PlatformError(std::string(OVRecoveryPolicy::providerDomain),
                                   OVNetworkStopCode::unrestoredNetwork, std::move(attemptID),
                                   std::exchange(keptFailure_, std::nullopt)));
      kept_ = provider;
      setStatus(raw(TunnelStatus::disconnected));
      provider_.reset();
      activeID_.clear();
      co_return;
    }
    log_.notice("Kept provider cleaned up");
    provider = factory_(TunnelProviderContext{*retryKept, weak_from_this()});
    provider_ = provider;
  }
  std::optional<PlatformError> failure;
  try {
    co_await provider->startTunnel(std::move(options));
  } catch (const PlatformError& error) {
    failure = error;
  } catch (const OVFailure& error) {
    failure = platformError(error);
  } catch (const std::system_error& error) {
    // The system refused the provider something (no thread, descriptor or memory for this
    // start): said in the log, and its error number goes under the plain failure, so the
    // application's diagnostics name the cause too.
    log_.error("Tunnel start failed: ", error.what());
    failure = PlatformError(ovFailureDomain, OVFailure(OVFailure::Kind::unavailable).position(),
                            std::nullopt, PlatformError("POSIX", error.code().value()));
  } catch (const std::exception& error) {
    log_.error("Tunnel start failed: ", error.what());
    failure = platformError(OVFailure(OVFailure::Kind::unavailable));
  } catch (...) {
    log_.error("Tunnel start failed by an unknown failure");
    failure = platformError(OVFailure(OVFailure::Kind::unavailable));
  }
  if (provider_ != provider) co_return;
  if (!failure) {
    if (!ending_)
      setStatus(raw(reasserting_ ? TunnelStatus::reasserting : TunnelStatus::connected));
    co_return;
  }
  // A stop or a cancellation under way owns the end; it runs the provider's stop.
  if (ending_) co_return;
  log_.notice("Tunnel start failed: ", failure->what());
  lastErrors_.insert_or_assign(activeID_, *failure);
  startFailed_ = true;
  endTunnel(TunnelStopReason::providerFailed);
}

void TunnelHost::endTunnel(TunnelStopReason reason) {
  if (ending_ || !provider_) return;
  ending_ = true;
  setStatus(raw(TunnelStatus::disconnecting));
  endTask_ = spawn(executor_, runEnd(reason));
}

Async<void> TunnelHost::runEnd(TunnelStopReason reason) {
  auto self = shared_from_this();
  // A start retrying a kept provider's cleanup finishes that first (and then goes no further):
  // one stop of a provider at a time.
  if (retryingKept_) co_await startTask_.join();
  auto provider = provider_;
  co_await provider->stopTunnel(reason);
  co_await startTask_.join();
  if (provider->holdsRuntime()) {
    log_.error("Provider still holds its runtime after stopping; kept for cleanup");
    kept_ = provider;
  }
  setStatus(raw(TunnelStatus::disconnected));
  provider_.reset();
  activeID_.clear();
  ending_ = false;
}

Async<void> TunnelHost::retryKept() {
  auto self = shared_from_this();
  auto provider = kept_;
  if (!provider) co_return;
  co_await provider->stopTunnel(TunnelStopReason::userInitiated);
  if (kept_ == provider && !provider->holdsRuntime()) {
    log_.notice("Kept provider cleaned up");
    kept_.reset();
  }
}

void TunnelHost::stop(const std::string& configurationID) {
  if (!store_.find(configurationID)) throw refusal(TunnelServiceRefusal::unknownConfiguration);
  ++stopsRequested_[configurationID];
  if (provider_ && activeID_ == configurationID) {
    stopRequested_ = true;
    if (!ending_) {
      log_.notice("Tunnel stop requested");
      lastErrors_.erase(configurationID);
      endTunnel(TunnelStopReason::userInitiated);
    }
    return;
  }
  if (!provider_ && kept_ && keptTask_.done()) keptTask_ = spawn(executor_, retryKept());
}

std::int64_t TunnelHost::status(const std::string& configurationID) const {
  if (!store_.find(configurationID)) return raw(TunnelStatus::invalid);
  if (provider_ && activeID_ == configurationID) return activeStatus_;
  return raw(TunnelStatus::disconnected);
}

std::optional<PlatformError> TunnelHost::lastDisconnectError(
    const std::string& configurationID) const {
  auto it = lastErrors_.find(configurationID);
  if (it == lastErrors_.end()) return std::nullopt;
  return it->second;
}

Async<std::optional<std::string>> TunnelHost::providerMessage(const std::string& configurationID,
                                                              std::string message) {
  auto self = shared_from_this();
  auto provider = provider_;
  if (!provider || activeID_ != configurationID) co_return std::nullopt;
  co_return co_await provider->handleAppMessage(std::move(message));
}

Async<void> TunnelHost::shutdown() {
  auto self = shared_from_this();
  if (provider_) {
    stopRequested_ = true;
    if (!ending_) {
      lastErrors_.erase(activeID_);
      endTunnel(TunnelStopReason::serviceShutdown);
    }
    co_await endTask_.join();
  }
  co_await keptTask_.join();
  if (kept_) co_await retryKept();
}

Subscription TunnelHost::onStatusChanged(StatusHandler handler) {
  return statusEvents_.subscribe(
      [handler = std::move(handler)](const auto& event) { handler(event.first, event.second); },
      false);
}

void TunnelHost::cancelTunnel(std::optional<PlatformError> error) {
  // A kept provider's failed retry: the start that retried it reads the outcome itself and
  // keeps this as the cause.
  if (retryingKept_) {
    if (error) keptFailure_ = std::move(error);
    return;
  }
  if (!provider_) return;
  if (ending_) {
    // A failure reported from the provider's own stop (its cleanup did not finish) outranks
    // whatever ended a running tunnel, a requested stop included: the network may stay blocked
    // until a later stop retries, and the application must be able to tell. A failed start
    // keeps its own code: that is what the member's attempt ended with, and the next start
    // says what is left (it retries the cleanup first).
    if (error && startFailed_) {
      log_.error("Provider reported a failure while stopping a failed start: ", error->what());
      return;
    }
    if (error) {
      log_.error("Provider reported a failure while stopping: ", error->what());
      lastErrors_.insert_or_assign(activeID_, *error);
    }
    return;
  }
  if (error) {
    log_.notice("Provider cancelled the tunnel: ", error->what());
    lastErrors_.insert_or_assign(activeID_, *error);
  } else {
    log_.notice("Provider cancelled the tunnel without an error");
    lastErrors_.erase(activeID_);
  }
  endTunnel(TunnelStopReason::providerFailed);
}

void TunnelHost::setReasserting(bool on) {
  reasserting_ = on;
  if (!provider_ || ending_) return;
  if (on && activeStatus_ == raw(TunnelStatus::connected)) {
    setStatus(raw(TunnelStatus::reasserting));
  } else if (!on && activeStatus_ == raw(TunnelStatus::reasserting)) {
    setStatus(raw(TunnelStatus::connected));
  }
}

void TunnelHost::setStatus(std::int64_t status) {
  activeStatus_ = status;
  statusEvents_.set({activeID_, status});
}

}  // namespace tesk
