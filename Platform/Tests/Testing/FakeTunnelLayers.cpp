/*
 * Builds the three fake layers on one shared Model. Every mutation goes through Model::change,
 * which logs the line and may throw the scripted failure. apply() keeps the installed set in step
 * with the + and - lines. Each layer holds the same shared_ptr, so routes marked preexisting, an
 * installed filter or DNS entries are visible to every layer and to the test. The recursive mutex
 * lets layer methods lock the model and then call apply and change, which lock it again.
 */
#include "Testing/FakeTunnelLayers.hpp"

#include <errno.h>

#include <system_error>

namespace tesk::testing {

namespace {

using platform::IPPrefix;
using platform::TunnelRoute;

std::string text(const IPPrefix& prefix) {
  return prefix.address + "/" + std::to_string(prefix.prefixLength);
}

std::string text(const TunnelRoute& route) {
  if (route.kind == TunnelRoute::Kind::unreachable) {
    return text(route.destination) + " unreachable";
  }
  return text(route.destination) + (route.gateway.empty() ? "" : " via " + route.gateway) +
         " dev " + std::to_string(route.interfaceIndex);
}

// Applies a "+"/"-" change to the model; removals of what is not there answer false.
bool apply(FakeTunnelLayers::Model& model, const std::string& kind, const std::string& what,
           bool add) {
  std::lock_guard lock(model.mutex);
  // The key carries no sign, so "route+ X" and "route- X" both map to "route X". Adding an
  // existing key logs again but leaves one set entry.
  const std::string key = kind + " " + what;
  if (!add && model.installed.count(key) == 0) return false;
  // change() runs before the set is touched, so a scripted failure throws with the installed set
  // unchanged.
  model.change(kind + (add ? "+ " : "- ") + what);
  if (add) {
    model.installed.insert(key);
  } else {
    model.installed.erase(key);
  }
  return true;
}

class Routes final : public platform::RouteTable {
 public:
  explicit Routes(std::shared_ptr<FakeTunnelLayers::Model> model) : model_(std::move(model)) {}
  void setMtu(int index, int mtu) override {
    model_->change("mtu " + std::to_string(index) + " " + std::to_string(mtu));
  }
  void addAddress(int index, const IPPrefix& address) override {
    apply(*model_, "address", std::to_string(index) + " " + text(address), true);
  }
  bool removeAddress(int index, const IPPrefix& address) override {
    return apply(*model_, "address", std::to_string(index) + " " + text(address), false);
  }
  void setUp(int index) override { model_->change("up " + std::to_string(index)); }
  std::optional<platform::RoutePath> pathTo(const std::string& address) override {
    model_->change("path " + address);
    std::lock_guard lock(model_->mutex);
    return platform::RoutePath{model_->serverGateway, model_->serverIndex};
  }
  bool addRoute(const TunnelRoute& route) override {
    std::lock_guard lock(model_->mutex);
    // A preexisting route is refused without any log line, as if it were already there.
    if (model_->preexisting.count(text(route)) != 0) return false;
    return apply(*model_, "route", text(route), true);
  }
  platform::RouteRemoval removeRoute(const TunnelRoute& route) override {
    std::lock_guard lock(model_->mutex);
    // A replaced route leaves the model without a log line and is reported as replaced rather than
    // removed; one missing from the model is reported as gone.
    if (model_->replaced.count(text(route)) != 0) {
      model_->installed.erase("route " + text(route));
      return platform::RouteRemoval::replaced;
    }
    return apply(*model_, "route", text(route), false) ? platform::RouteRemoval::removed
                                                       : platform::RouteRemoval::gone;
  }
  bool hasIPv6() override { return model_->hostIPv6; }
  std::vector<TunnelRoute> removeMarkedRoutes() override {
    std::lock_guard lock(model_->mutex);
    model_->change("route sweep");
    std::vector<std::string> ours;
    for (const std::string& key : model_->installed) {
      // substr(6) strips "route " so apply rebuilds the same key.
      if (marked(key)) ours.push_back(key.substr(6));
    }
    for (const std::string& route : ours) apply(*model_, "route", route, false);
    // Returns one default-constructed route per removal, so callers can count removals but not
    // read which routes they were.
    return std::vector<TunnelRoute>(ours.size());
  }
  bool hasMarkedRoutes() override {
    std::lock_guard lock(model_->mutex);
    for (const std::string& key : model_->installed) {
      if (marked(key)) return true;
    }
    return false;
  }
  std::optional<std::string> tunnelDeviceName(int index) override {
    std::lock_guard lock(model_->mutex);
    const auto found = model_->tunnels.find(index);
    if (found == model_->tunnels.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::string> tunnelDevices() override {
    std::lock_guard lock(model_->mutex);
    return model_->liveTunnels;
  }

 private:
  // A route of ours: routes that were there before are another program's, without our mark.
  bool marked(const std::string& key) const {
    // Only keys starting with "route " qualify, and preexisting ones never do, so the sweep leaves
    // them installed.
    return key.rfind("route ", 0) == 0 && model_->preexisting.count(key.substr(6)) == 0;
  }

  std::shared_ptr<FakeTunnelLayers::Model> model_;
};

class Filter final : public platform::PacketFilter {
 public:
  explicit Filter(std::shared_ptr<FakeTunnelLayers::Model> model) : model_(std::move(model)) {}
  void install(const platform::LeakBlockingPolicy& policy) override {
    std::lock_guard lock(model_->mutex);
    // Erasing first means a scripted failure on the "filter+ " change leaves no filter in the
    // model. Otherwise the set ends with the same single key "filter ", whose trailing space comes
    // from the empty what.
    model_->installed.erase("filter ");
    apply(*model_, "filter", "", true);
    lastScript = policy.script();
  }
  using platform::PacketFilter::remove;
  bool remove(bool /*recorded*/) override {
    {
      std::lock_guard lock(model_->mutex);
      // Counted before apply, so a remove that throws or finds no filter is still counted.
      ++model_->filterRemovals;
    }
    return apply(*model_, "filter", "", false);
  }
  bool markedTablePresent() override {
    std::lock_guard lock(model_->mutex);
    return model_->installed.count("filter ") != 0;
  }
  void prepare() override { model_->change("filter prepare"); }
  void releasePrepared() override { model_->change("filter release"); }
  std::string lastScript;

 private:
  std::shared_ptr<FakeTunnelLayers::Model> model_;
};

class Resolvers final : public platform::ResolverSetup {
 public:
  explicit Resolvers(std::shared_ptr<FakeTunnelLayers::Model> model) : model_(std::move(model)) {}
  void install(const platform::TunnelDevice& device, const std::vector<std::string>& servers,
               const RecordSink& record) override {
    std::string what = std::to_string(device.index);
    for (const std::string& server : servers) what += " " + server;
    Json::Value value(Json::objectValue);
    value["what"] = what;
    record(value);
    apply(*model_, "dns", what, true);
  }
  std::string undo(const Json::Value& record) override {
    // Finds the entry by the stored string alone; a record for nothing installed removes nothing
    // and logs nothing.
    apply(*model_, "dns", record["what"].asString(), false);
    return {};
  }
  std::string undoUnrecorded() override {
    std::lock_guard lock(model_->mutex);
    model_->change("dns sweep");
    std::vector<std::string> ours;
    for (const std::string& key : model_->installed) {
      if (key.rfind("dns ", 0) == 0) ours.push_back(key.substr(4));
    }
    for (const std::string& what : ours) apply(*model_, "dns", what, false);
    return {};
  }
  bool hasUnrecorded() override {
    std::lock_guard lock(model_->mutex);
    for (const std::string& key : model_->installed) {
      if (key.rfind("dns ", 0) == 0) return true;
    }
    return false;
  }
  bool heldByLiveTunnel(const Json::Value&) override { return false; }
  bool isRecord(const Json::Value& record) override {
    return record.isObject() && record["what"].isString();
  }

 private:
  std::shared_ptr<FakeTunnelLayers::Model> model_;
};

}  // namespace

void FakeTunnelLayers::Model::change(const std::string& line) {
  std::lock_guard lock(mutex);
  // A matching line still enters the log, marked "! ", before it throws. With failTimes 2, the
  // first two matching changes fail; then failPrefix is cleared and the count goes back to 1.
  if (!failPrefix.empty() && line.rfind(failPrefix, 0) == 0) {
    log.push_back("! " + line);
    if (--failTimes <= 0) {
      failPrefix.clear();
      failTimes = 1;
    }
    throw std::system_error(failErrno, std::generic_category(), line);
  }
  log.push_back(line);
}

FakeTunnelLayers::FakeTunnelLayers() : model(std::make_shared<Model>()) {}

// Each call builds fresh layer objects over the same model, so layers from separate make() calls
// share one installed set and one log.
platform::LinuxTunnelNetwork::Layers FakeTunnelLayers::make() {
  platform::LinuxTunnelNetwork::Layers layers;
  layers.routes = std::make_unique<Routes>(model);
  layers.filter = std::make_unique<Filter>(model);
  layers.resolvers = std::make_unique<Resolvers>(model);
  return layers;
}

}  // namespace tesk::testing
