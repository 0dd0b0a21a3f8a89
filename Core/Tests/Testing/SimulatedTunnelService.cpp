/*
 * Simulates the tunnel service over a Unix stream socket in a private temporary folder. An accept
 * coroutine spawns a serve coroutine per peer; each one reads length-prefixed frames, requires a
 * hello first, and passes requests to answer, which edits the in-memory list of saved
 * configurations. Every status change is pushed to each peer that has said hello. Start scripts
 * play timed status steps on the VirtualClock. A per-configuration generation number, bumped by
 * each start, stop, removal and end, cancels the earlier task and lets a waiting one see it was
 * superseded. The accept, serve, script and stop tasks are all spawned on the executor given to
 * make.
 */
#include "Testing/SimulatedTunnelService.hpp"

#include <unistd.h>

#include <array>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <filesystem>

#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskPlatform/vpn/ServiceVPNPreferences.hpp"
#include "TeskPlatform/vpn/VPNConfigurationWire.hpp"

namespace tesk::testing {

namespace {
namespace ts = platform::tunnelservice;
using Local = asio::local::stream_protocol;

// Only statuses 0 and 1 count as down. Removal requires it, and a stop does nothing on it.
bool isDown(long long raw) {
  return raw == 0 || raw == 1;
}
platform::ServiceReply refusal(PlatformError error) {
  return platform::ErrorReply{std::move(error)};
}

// Together with the process id, this gives each instance a distinct folder prefix; mkdtemp then
// fills in the XXXXXX.
std::atomic<int> folderCounter{0};
}  // namespace

struct SimulatedTunnelService::Peer {
  explicit Peer(Local::socket s) : socket(std::move(s)) {}
  Local::socket socket;
  // Set by the first accepted hello. Requests and status events reach a peer only after it.
  bool helloed = false;
};

struct SimulatedTunnelService::HeldReply {
  // The peer is held weakly, so a held reply for a peer that has since gone is dropped on release.
  std::weak_ptr<Peer> peer;
  std::int64_t id;
  platform::ServiceReply reply;
};

void SimulatedTunnelService::releaseTrafficReplies() {
  // Exchanging first empties held_, then sends the replies in the order they were held.
  for (const auto& held : std::exchange(held_, {})) {
    if (auto peer = held->peer.lock())
      send(*peer, platform::ServiceReplyFrame{held->id, held->reply});
  }
}

// The step at 0 applies before the start is answered; the second follows `after` virtual seconds
// later. Example: connects(1.5) gives status 2 at once and status 3 at 1.5 s.
SimulatedStart SimulatedStart::connects(double after) {
  return SimulatedStart{{}, {{0, 2, {}}, {after, 3, {}}}, {}};
}
// Ends in status 1 with stopCode, which play records as the last disconnect error.
SimulatedStart SimulatedStart::fails(std::int64_t stopCode, double after) {
  return SimulatedStart{{}, {{0, 2, {}}, {after, 1, stopCode}}, {}};
}
// Only the first step: the status stays at 2 until a stop or another start.
SimulatedStart SimulatedStart::hangs() {
  return SimulatedStart{{}, {{0, 2, {}}}, {}};
}
SimulatedStart SimulatedStart::refused(PlatformError error) {
  return SimulatedStart{std::move(error), {}, {}};
}

// listen uses weak_from_this, which works only once a shared_ptr owns the object, so it is called
// here rather than in the constructor.
std::shared_ptr<SimulatedTunnelService> SimulatedTunnelService::make(Executor executor,
                                                                     VirtualClock& clock) {
  auto service = std::shared_ptr<SimulatedTunnelService>(
      new SimulatedTunnelService(std::move(executor), clock));
  service->listen();
  return service;
}

SimulatedTunnelService::SimulatedTunnelService(Executor executor, VirtualClock& clock)
    : executor_(std::move(executor)), clock_(clock) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("tesk-sim-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(folderCounter++) + "-XXXXXX"))
          .string();
  // mkdtemp replaces the XXXXXX in the buffer in place and creates the folder.
  folder_ = ::mkdtemp(pattern.data());
  socketPath_ = folder_ + "/tunnel.sock";
}

SimulatedTunnelService::~SimulatedTunnelService() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(folder_, ignored);
}

std::shared_ptr<platform::VPNPreferences> SimulatedTunnelService::preferences() {
  return platform::ServiceVPNPreferences::make(executor_, clock_, socketPath_);
}

void SimulatedTunnelService::listen() {
  // bind fails when the path exists, so a leftover socket file, for instance from before
  // restore(), is removed first.
  std::filesystem::remove(socketPath_);
  auto acceptor = std::make_shared<Local::acceptor>(executor_);
  acceptor->open();
  acceptor->bind(Local::endpoint(socketPath_));
  acceptor->listen();
  acceptor_ = acceptor;
  std::weak_ptr<SimulatedTunnelService> weak = weak_from_this();
  // The accept loop shares ownership of the acceptor but holds the service only weakly. It ends
  // when accept throws, as after dropConnection closes the acceptor, or once the service is gone.
  spawn(executor_, [weak, acceptor]() -> Async<void> {
    for (;;) {
      std::optional<Local::socket> socket;
      try {
        socket.emplace(co_await acceptor->async_accept(asio::use_awaitable));
      } catch (...) {
        co_return;  // closed
      }
      auto service = weak.lock();
      if (!service) co_return;
      auto peer = std::make_shared<Peer>(std::move(*socket));
      service->peers_.push_back(peer);
      spawn(service->executor_, service->serve(peer));
    }
  });
}

Async<void> SimulatedTunnelService::serve(std::shared_ptr<Peer> peer) {
  std::weak_ptr<SimulatedTunnelService> weak = weak_from_this();
  try {
    for (;;) {
      std::array<std::uint8_t, ts::frameHeaderBytes> header{};
      co_await asio::async_read(peer->socket, asio::buffer(header), asio::use_awaitable);
      // The fixed-size header gives the length of the body that follows.
      std::string body(ts::frameLength(header), '\0');
      co_await asio::async_read(peer->socket, asio::buffer(body), asio::use_awaitable);
      auto service = weak.lock();
      if (!service) break;
      const auto message = ts::decodeClientMessage(body);
      if (const auto* hello = std::get_if<platform::ServiceHello>(&message)) {
        // A second hello or a version mismatch ends this peer's connection.
        if (peer->helloed || hello->version != ts::protocolVersion) break;
        peer->helloed = true;
        service->send(*peer, platform::ServiceHello{ts::protocolVersion, ts::allCapabilities()});
        continue;
      }
      if (!peer->helloed) break;
      // A message that is neither a hello nor a request makes std::get throw, which the catch
      // below turns into closing the peer.
      const auto& frame = std::get<platform::ServiceRequestFrame>(message);
      auto reply = service->answer(frame.request);
      // No reply means traffic is silent: the request was recorded but is never answered.
      if (!reply) continue;
      // With holdTrafficReplies set, traffic replies wait until releaseTrafficReplies; other
      // replies still go out at once.
      if (service->holdTrafficReplies &&
          std::holds_alternative<platform::ProviderMessageRequest>(frame.request)) {
        service->held_.push_back(std::make_shared<HeldReply>(HeldReply{peer, frame.id, *reply}));
        continue;
      }
      service->send(*peer, platform::ServiceReplyFrame{frame.id, std::move(*reply)});
    }
  } catch (...) {
  }
  std::error_code ignored;
  peer->socket.close(ignored);
  if (auto service = weak.lock()) std::erase(service->peers_, peer);
}

void SimulatedTunnelService::send(Peer& peer, const platform::ServiceMessage& message) {
  // Small frames on a local socket: a plain write never waits for long.
  std::error_code error;
  // Write errors are ignored, so a vanished peer does not stop replies or events to the others.
  asio::write(peer.socket, asio::buffer(ts::frame(ts::encode(message))), error);
}

std::optional<platform::ServiceReply> SimulatedTunnelService::answer(
    const platform::ServiceRequest& request) {
  using namespace platform;
  if (std::holds_alternative<ListConfigurationsRequest>(request)) {
    if (loadFailure) return refusal(*loadFailure);
    ConfigurationsReply reply;
    for (const auto& saved : saved_)
      reply.configurations.push_back(
          {platform::toTunnelConfiguration(saved.configuration, saved.identifier), saved.status});
    return reply;
  }
  if (const auto* save = std::get_if<SaveConfigurationRequest>(&request)) {
    // Counts every save request, including refused ones.
    saves++;
    std::string id = save->configuration.id;
    if (id.empty()) {
      // An empty id means a new configuration, stored with status 1.
      id = addConfiguration(platform::fromTunnelConfiguration(save->configuration), 1);
    } else if (auto* saved = find(id)) {
      saved->configuration = platform::fromTunnelConfiguration(save->configuration);
    } else {
      // A non-empty id that is unknown is refused rather than created.
      return refusal(platform::invalidConfigurationError());
    }
    return ConfigurationSavedReply{platform::toTunnelConfiguration(find(id)->configuration, id)};
  }
  if (const auto* remove = std::get_if<RemoveConfigurationRequest>(&request)) {
    auto* saved = find(remove->configurationID);
    if (!saved) return refusal(platform::invalidConfigurationError());
    if (!isDown(saved->status)) return refusal(PlatformError("NEVPNErrorDomain", 5));
    // The generation is bumped before removal, so a pending script or stop for this configuration
    // ends.
    bumpGeneration(remove->configurationID);
    std::erase_if(saved_, [&](const Saved& s) { return s.identifier == remove->configurationID; });
    return DoneReply{};
  }
  if (const auto* start = std::get_if<StartTunnelRequest>(&request)) {
    if (!find(start->configurationID)) return refusal(platform::invalidConfigurationError());
    VPNStartOptions options;
    for (const auto& [key, value] : start->options.values) {
      if (const auto* data = std::get_if<TunnelOptionData>(&value)) {
        options.emplace(key, VPNOptionData{data->bytes});
      } else {
        options.emplace(key, std::get<std::string>(value));
      }
    }
    // Options are recorded even when the start is then refused.
    startOptions.push_back(options);
    // Queued scripts are used first in, first out; defaultStart is used once the queue is empty.
    SimulatedStart script = defaultStart;
    if (!starts.empty()) {
      script = std::move(starts.front());
      starts.pop_front();
    }
    if (script.refusal) return refusal(*script.refusal);
    std::string attemptID;
    if (auto it = options.find("attemptID"); it != options.end()) {
      // Only a text option is taken as the attempt id; otherwise it stays empty.
      if (const auto* text = std::get_if<std::string>(&it->second)) attemptID = *text;
    }
    const auto generation = bumpGeneration(start->configurationID);
    runningAttempt_[start->configurationID] = attemptID;
    play(start->configurationID, std::move(script), attemptID, generation);
    return DoneReply{};
  }
  if (const auto* stop = std::get_if<StopTunnelRequest>(&request)) {
    stopTunnel(stop->configurationID);
    return DoneReply{};
  }
  if (const auto* status = std::get_if<StatusRequest>(&request)) {
    const auto* saved = find(status->configurationID);
    // An unknown configuration reports status 0.
    return StatusReply{saved ? saved->status : 0};
  }
  if (const auto* last = std::get_if<LastDisconnectErrorRequest>(&request)) {
    const auto* saved = find(last->configurationID);
    return LastDisconnectErrorReply{saved ? saved->lastDisconnectError : std::nullopt};
  }
  const auto& message = std::get<ProviderMessageRequest>(request);
  messages.push_back(message.data);
  // The message is already recorded; a silent service sends no reply at all.
  if (trafficSilent) return std::nullopt;
  std::optional<std::string> reply = trafficReplyOverride;
  if (!reply) {
    const auto requested = OVTrafficSnapshot::requestedAttempt(message.data);
    const auto running = runningAttempt_.find(message.configurationID);
    // A snapshot is sent only when the message names the attempt now running for that
    // configuration. Example: after a start with attemptID "a", a request for "a" gets byte
    // counts, while one for "b" gets a reply with no data.
    if (requested && running != runningAttempt_.end() && running->second == *requested) {
      OVTrafficSnapshot snapshot(*requested, uploadedBytes, downloadedBytes);
      snapshot.drops = drops;
      reply = snapshot.encode();
    }
  }
  return ProviderMessageReply{reply};
}

void SimulatedTunnelService::stopTunnel(const std::string& identifier) {
  // Counts every stop request, including those for unknown configurations.
  stopRequests++;
  auto* saved = find(identifier);
  if (!saved) return;
  // Bumped even when the stop then hangs or finds the tunnel down, so a running start script is
  // still cancelled.
  const auto generation = bumpGeneration(identifier);
  if (stopHangs || isDown(saved->status)) return;
  // Status 5 now, then status 1 after stopSeconds of virtual time, unless a newer start, stop or
  // end bumped the generation meanwhile.
  changeStatus(*saved, 5);
  std::weak_ptr<SimulatedTunnelService> weak = weak_from_this();
  const double seconds = stopSeconds;
  scripts_[identifier] =
      spawn(executor_, [weak, identifier, seconds, generation, &clock = clock_]() -> Async<void> {
        co_await clock.sleep(seconds);
        auto service = weak.lock();
        if (!service || service->generations_[identifier] != generation) co_return;
        if (auto* entry = service->find(identifier)) service->changeStatus(*entry, 1);
      });
}

void SimulatedTunnelService::changeStatus(Saved& saved, long long status) {
  // An unchanged status sends no event.
  if (saved.status == status) return;
  saved.status = status;
  const platform::StatusChangedEvent event{saved.identifier, status};
  const auto peers = peers_;
  for (const auto& peer : peers) {
    if (peer->helloed) send(*peer, event);
  }
}

std::string SimulatedTunnelService::addConfiguration(platform::VPNConfiguration configuration,
                                                     long long status) {
  // Ids are numbered in creation order, "configuration-" followed by the counter.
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
  if (auto* saved = find(identifier)) changeStatus(*saved, status);
}

// Builds a three-level error: the provider code with the attempt id, wrapping a fixed
// progress-flags error that itself wraps a fixed error-flags error.
PlatformError SimulatedTunnelService::stopError(std::int64_t stopCode,
                                                const std::string& attemptID) {
  PlatformError errorFlags("TeskVPN.OVErrorFlags", 0x10);
  PlatformError progress("TeskVPN.OVProgressFlags", 0x3, std::nullopt, errorFlags);
  return PlatformError("TeskVPN.OVProvider", stopCode, attemptID, progress);
}

void SimulatedTunnelService::endTunnel(const std::string& identifier, std::int64_t stopCode,
                                       const std::string& attemptID) {
  // Bumping first cancels any start script or stop still running, so nothing overrides the end.
  bumpGeneration(identifier);
  if (auto* saved = find(identifier)) {
    saved->lastDisconnectError = stopError(stopCode, attemptID);
    changeStatus(*saved, 1);
  }
}

void SimulatedTunnelService::setLastDisconnectError(const std::string& identifier,
                                                    std::optional<PlatformError> error) {
  if (auto* saved = find(identifier)) saved->lastDisconnectError = std::move(error);
}

void SimulatedTunnelService::dropConnection() {
  // Repeated calls do nothing until restore().
  if (!reachable_) return;
  reachable_ = false;
  std::error_code ignored;
  // Closing the acceptor ends the accept loop. Closing each peer's socket makes its serve
  // coroutine fail its read and stop.
  std::static_pointer_cast<Local::acceptor>(acceptor_)->close(ignored);
  acceptor_.reset();
  for (const auto& peer : std::exchange(peers_, {})) peer->socket.close(ignored);
}

void SimulatedTunnelService::restore() {
  if (reachable_) return;
  reachable_ = true;
  // Listens again on the same path with a fresh acceptor.
  listen();
}

std::uint64_t SimulatedTunnelService::bumpGeneration(const std::string& identifier) {
  // The script or stop still running for the configuration is over; ending its wait leaves no
  // task behind when the test ends.
  if (auto it = scripts_.find(identifier); it != scripts_.end()) {
    it->second.cancel();
    scripts_.erase(it);
  }
  // A configuration seen for the first time starts at 0, so its first generation is 1.
  return ++generations_[identifier];
}

void SimulatedTunnelService::play(const std::string& identifier, SimulatedStart script,
                                  std::string attemptID, std::uint64_t generation) {
  // The script's tag, when set, replaces the attempt id in the errors it records.
  const std::string tag = script.tag ? *script.tag : attemptID;
  auto apply = [this, identifier, tag](const SimulatedStart::Step& step) {
    auto* saved = find(identifier);
    if (!saved) return;
    if (step.stopCode) saved->lastDisconnectError = stopError(*step.stopCode, tag);
    changeStatus(*saved, step.status);
  };
  // Steps due at once apply before the start is answered, as the service's own do.
  std::size_t immediate = 0;
  // Only leading steps at time 0 or earlier apply immediately; the loop stops at the first later
  // step, so the start's caller already sees, for example, status 2.
  while (immediate < script.steps.size() && script.steps[immediate].at <= 0)
    apply(script.steps[immediate++]);
  script.steps.erase(script.steps.begin(), script.steps.begin() + immediate);
  // With nothing left to wait for, no task is spawned.
  if (script.steps.empty()) return;
  std::weak_ptr<SimulatedTunnelService> weak = weak_from_this();
  // Step times count from the start, not from the previous step. Example: steps at 1 and 3 wait 1
  // s, then 2 s more.
  const double startedAt = clock_.now();
  scripts_[identifier] = spawn(
      executor_,
      [weak, identifier, script, tag, generation, startedAt, &clock = clock_]() -> Async<void> {
        for (const auto& step : script.steps) {
          const double wait = startedAt + step.at - clock.now();
          if (wait > 0) co_await clock.sleep(wait);
          auto service = weak.lock();
          // Checked after each wait: a newer generation or a destroyed service ends the script
          // before it changes anything.
          if (!service || service->generations_[identifier] != generation) co_return;
          auto* saved = service->find(identifier);
          if (!saved) co_return;
          if (step.stopCode) saved->lastDisconnectError = stopError(*step.stopCode, tag);
          service->changeStatus(*saved, step.status);
        }
      });
}

}  // namespace tesk::testing
