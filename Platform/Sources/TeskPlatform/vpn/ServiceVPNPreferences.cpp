/*
 * Implements VPN preferences on top of the tunnel service. Each manager keeps its identifier in a
 * shared cell, and its connection reads that cell at call time. A connection handed out before a
 * save therefore works once the save assigns an identifier, with no need to replace it. Each
 * request first asks the link for its current service connection, and the service's errors are
 * turned into a PlatformError by TunnelServiceLink::mapped. Statuses learned from replies are
 * recorded on the link, so status() answers from its cache. listed() is the only request retried,
 * once, after a closed connection.
 */
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"

#include <cerrno>
#include <stdexcept>

#include "TeskPlatform/vpn/VPNConfigurationWire.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk::platform {

namespace {

// Copies each start option: data values keep their bytes, and every other value is taken as a
// string.
TunnelStartOptions toWire(const VPNStartOptions& options) {
  TunnelStartOptions wire;
  for (const auto& [key, value] : options) {
    if (const auto* data = std::get_if<VPNOptionData>(&value)) {
      wire.values.emplace(key, TunnelOptionData{data->bytes});
    } else {
      wire.values.emplace(key, std::get<std::string>(value));
    }
  }
  return wire;
}

// The identifier a manager has once saved; shared with its connection.
struct IdentifierCell {
  // Empty until the manager is saved. Status, start, stop, last error and messages all treat an
  // empty identifier as no configuration.
  std::string value;
};

class ServiceConnection final : public VPNConnection {
 public:
  ServiceConnection(std::shared_ptr<TunnelServiceLink> link, std::shared_ptr<IdentifierCell> id)
      : link_(std::move(link)), id_(std::move(id)) {}

  long long status() const override {
    // An unsaved manager has no configuration at the service, so it reports invalid without
    // touching the link.
    if (id_->value.empty()) return vpnstatus::invalid;
    return link_->status(id_->value);
  }

  Subscription onStatusChange(std::function<void()> onChange) override {
    return link_->onStatusChange(std::move(onChange));
  }

  Async<void> startTunnel(VPNStartOptions options) override {
    // Copied before the first co_await, so the coroutine keeps the link alive and uses the
    // identifier as it was at the call, even if assign() changes the cell meanwhile.
    auto link = link_;
    const std::string id = id_->value;
    if (id.empty()) throw invalidConfigurationError();
    auto wire = toWire(options);
    auto connection = co_await link->connection();
    try {
      co_await connection->start(id, std::move(wire));
      // The service reports the start's first status before its answer; ask again so the
      // status is current even if an event is still on its way.
      link->record(id, co_await connection->status(id));
    } catch (const TunnelServiceError& error) {
      // Only requests on the connection are mapped here. A failure of link->connection() happens
      // outside this try and reaches the caller as the link reports it.
      throw TunnelServiceLink::mapped(error);
    }
  }

  void stopTunnel() override {
    auto link = link_;
    const std::string id = id_->value;
    if (id.empty()) return;
    // Fire and forget: the status shows whether the tunnel went down.
    spawn(link->executor(), [link, id]() -> Async<void> {
      try {
        auto connection = co_await link->connection();
        co_await connection->stop(id);
      } catch (...) {
      }
    });
  }

  Async<std::optional<PlatformError>> fetchLastDisconnectError() override {
    auto link = link_;
    const std::string id = id_->value;
    if (id.empty()) co_return std::nullopt;
    try {
      auto connection = co_await link->connection();
      // Any failure, including a service that cannot be reached, reads as no known error.
      co_return co_await connection->lastDisconnectError(id);
    } catch (...) {
      co_return std::nullopt;
    }
  }

  VPNMessageSender messageSender() override {
    // The sender holds the link only weakly, so a sender kept by the caller does not keep the link
    // alive. It shares the identifier cell, so it sees a later assign().
    std::weak_ptr<TunnelServiceLink> weak = link_;
    return [weak, id = id_](const std::string& message,
                            std::function<void(std::optional<std::string>)> onReply) {
      auto link = weak.lock();
      // Returns false and sends nothing when the link is gone or not connected, the manager is
      // unsaved, or the message is too long. True only means the request was queued.
      if (!link || !link->connected() || id->value.empty() ||
          message.size() > tunnelservice::maxProviderMessageBytes)
        return false;
      spawn(link->executor(),
            [link, configurationID = id->value, message, onReply]() -> Async<void> {
              std::optional<std::string> reply;
              try {
                auto connection = co_await link->connection();
                reply = co_await connection->providerMessage(configurationID, message);
              } catch (...) {
                reply.reset();
              }
              onReply(std::move(reply));
            });
      return true;
    };
  }

 private:
  std::shared_ptr<TunnelServiceLink> link_;
  std::shared_ptr<IdentifierCell> id_;
};

class ServiceManager final : public VPNManager {
 public:
  // The manager and its connection share one cell, so assign() on the manager changes what the
  // connection sends.
  ServiceManager(std::shared_ptr<TunnelServiceLink> link, std::string id)
      : id_(std::make_shared<IdentifierCell>(IdentifierCell{std::move(id)})),
        connection_(std::make_shared<ServiceConnection>(std::move(link), id_)) {}

  std::string identifier() const override { return id_->value; }
  std::shared_ptr<VPNConnection> connection() const override { return connection_; }
  // save() calls this with the identifier the service returned.
  void assign(std::string id) { id_->value = std::move(id); }

 private:
  std::shared_ptr<IdentifierCell> id_;
  std::shared_ptr<ServiceConnection> connection_;
};

Async<std::vector<ConfigurationEntry>> listed(const std::shared_ptr<TunnelServiceLink>& link) {
  std::vector<ConfigurationEntry> entries;
  // A connection that broke unnoticed (the service restarted while nothing was read) fails the
  // first request; listing changes nothing, so it is asked once more on a fresh connection.
  for (int attempt = 0;; ++attempt) {
    auto connection = co_await link->connection();
    try {
      entries = co_await connection->listConfigurations();
      break;
    } catch (const TunnelServiceError& error) {
      if (attempt > 0 || error.kind() != TunnelServiceError::Kind::closed)
        throw TunnelServiceLink::mapped(error);
    }
    link->reset();
  }
  // Each listed status goes into the link's cache, so status() agrees with this listing.
  for (const auto& entry : entries) link->record(entry.configuration.id, entry.status);
  co_return entries;
}

}  // namespace

ServiceVPNPreferences::ServiceVPNPreferences(std::shared_ptr<TunnelServiceLink> link)
    : link_(std::move(link)) {
  // Every request goes through the link, so a null link is refused at construction.
  if (!link_) throw std::invalid_argument("ServiceVPNPreferences needs a link");
}

std::shared_ptr<ServiceVPNPreferences> ServiceVPNPreferences::make(Executor executor, Clock& clock,
                                                                   std::string socketPath) {
  if (socketPath.empty()) socketPath = tunnelservice::defaultSocketPath;
  return std::make_shared<ServiceVPNPreferences>(
      TunnelServiceLink::make(std::move(executor), std::move(socketPath), clock));
}

Async<std::vector<std::shared_ptr<VPNManager>>> ServiceVPNPreferences::loadAll() {
  auto link = link_;
  std::vector<std::shared_ptr<VPNManager>> managers;
  // No socket: the service was never installed (or was removed), so nothing is saved.
  if (!link->installed()) co_return managers;
  for (const auto& entry : co_await listed(link)) {
    auto manager = std::make_shared<ServiceManager>(link, entry.configuration.id);
    manager->configuration = fromTunnelConfiguration(entry.configuration);
    managers.push_back(std::move(manager));
  }
  co_return managers;
}

std::shared_ptr<VPNManager> ServiceVPNPreferences::makeManager() {
  return std::make_shared<ServiceManager>(link_, std::string());
}

Async<void> ServiceVPNPreferences::save(VPNManager& manager) {
  auto link = link_;
  // Only a ServiceManager has the shared cell that assign() writes, so managers from other
  // preferences are refused before any request.
  auto* own = dynamic_cast<ServiceManager*>(&manager);
  if (!own) throw std::invalid_argument("a manager of other preferences");
  auto connection = co_await link->connection();
  try {
    const auto saved = co_await connection->saveConfiguration(
        toTunnelConfiguration(manager.configuration, manager.identifier()));
    own->assign(saved.id);
    // The status is fetched right after the save, so the cache has an entry for the new identifier
    // and status() does not report invalid.
    link->record(saved.id, co_await connection->status(saved.id));
  } catch (const TunnelServiceError& error) {
    throw TunnelServiceLink::mapped(error);
  }
}

Async<void> ServiceVPNPreferences::reload(VPNManager& manager) {
  auto link = link_;
  const std::string id = manager.identifier();
  if (id.empty()) throw invalidConfigurationError();
  // Lists every configuration and takes the one with a matching identifier. If none matches, the
  // configuration was removed and invalidConfigurationError is thrown.
  for (const auto& entry : co_await listed(link)) {
    if (entry.configuration.id == id) {
      manager.configuration = fromTunnelConfiguration(entry.configuration);
      co_return;
    }
  }
  throw invalidConfigurationError();
}

Async<void> ServiceVPNPreferences::remove(VPNManager& manager) {
  auto link = link_;
  const std::string id = manager.identifier();
  if (id.empty()) throw invalidConfigurationError();
  auto connection = co_await link->connection();
  try {
    co_await connection->removeConfiguration(id);
  } catch (const TunnelServiceError& error) {
    throw TunnelServiceLink::mapped(error);
  }
  // The status is dropped from the cache only after the service confirms the removal.
  link->forget(id);
}

}  // namespace tesk::platform
