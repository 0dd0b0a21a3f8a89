// The tunnel service in process for tests: the service's protocol on a socket of its own, with
// saved configurations, scripted starts and stops, stop-code error chains, traffic replies and a
// service that drops away, all on a VirtualClock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskPlatform/vpn/VPNPreferences.hpp"
#include "TeskSupport/PlatformError.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::testing {

// What the service does with one start after accepting it: status changes at times counted
// from the start request. A step with a stop code also records the tunnel's last disconnect
// error: "TeskVPN.OVProvider" with that code, tagged with the options' "attemptID" (or `tag`),
// whose cause is "TeskVPN.OVProgressFlags" and then "TeskVPN.OVErrorFlags", as a failed start
// of the real service reports it.
struct SimulatedStart {
  struct Step {
    double at = 0;
    long long status = 0;
    std::optional<std::int64_t> stopCode;
  };
  std::optional<PlatformError> refusal;  // startTunnel() throws it; nothing else happens
  std::vector<Step> steps;
  std::optional<std::string> tag;  // the attempt the error names, instead of the options' own

  // connecting at once, connected after `after` seconds.
  static SimulatedStart connects(double after = 0.2);
  // connecting at once, then down after `after` seconds with `stopCode`.
  static SimulatedStart fails(std::int64_t stopCode, double after = 0.3);
  // connecting, and nothing more.
  static SimulatedStart hangs();
  static SimulatedStart refused(PlatformError error);
};

// Serves on a Unix socket in a temporary folder, on the test's executor (the same one the
// application side runs on, so the test's io_context drives both). Every status change is sent
// to connected clients as a status event. Defaults: every start connects after 0.2 s, a stop
// brings the tunnel down after 0.1 s, traffic requests get the configured counters of the
// running attempt.
class SimulatedTunnelService : public std::enable_shared_from_this<SimulatedTunnelService> {
 public:
  static std::shared_ptr<SimulatedTunnelService> make(Executor executor, VirtualClock& clock);
  ~SimulatedTunnelService();

  const std::string& socketPath() const { return socketPath_; }
  // The application's view of the service: preferences over a connection of their own to the
  // socket, as another process of the application would have.
  std::shared_ptr<platform::VPNPreferences> preferences();

  // Scripts. Queued starts are used in order, then `defaultStart`.
  std::deque<SimulatedStart> starts;
  SimulatedStart defaultStart = SimulatedStart::connects();
  // A stop request: disconnecting at once and disconnected after `stopSeconds`; with
  // `stopHangs` the status stays as it is.
  double stopSeconds = 0.1;
  bool stopHangs = false;
  // Traffic replies: counters of the running attempt; with `trafficSilent` requests get no
  // answer at all (until the connection closes); `trafficReplyOverride` replaces the reply.
  std::uint64_t uploadedBytes = 0;
  std::uint64_t downloadedBytes = 0;
  std::map<std::string, std::uint64_t> drops;  // the replies' drop counters
  bool trafficSilent = false;
  // Keeps the replies (made when the request arrives) until releaseTrafficReplies().
  bool holdTrafficReplies = false;
  void releaseTrafficReplies();
  std::optional<std::string> trafficReplyOverride;
  // Makes loadAll() fail with this error.
  std::optional<PlatformError> loadFailure;

  // Saved configurations, for set-up and inspection.
  struct Saved {
    std::string identifier;
    platform::VPNConfiguration configuration;
    long long status = 1;
    std::optional<PlatformError> lastDisconnectError;
  };
  // Adds a saved configuration (down, no error) and returns its identifier.
  std::string addConfiguration(platform::VPNConfiguration configuration, long long status = 1);
  const std::vector<Saved>& saved() const { return saved_; }
  Saved* find(const std::string& identifier);

  // Changes a configuration's status now, as the running tunnel would (e.g. reasserting).
  void setStatus(const std::string& identifier, long long status);
  // Ends a running tunnel with a stop code of `attemptID` (its chain as above).
  void endTunnel(const std::string& identifier, std::int64_t stopCode,
                 const std::string& attemptID);
  void setLastDisconnectError(const std::string& identifier, std::optional<PlatformError> error);
  // The error chain a failed start of `attemptID` leaves.
  static PlatformError stopError(std::int64_t stopCode, const std::string& attemptID);

  // The service goes away: open connections close and new ones are refused (the socket stays),
  // until restore(), which listens again; the saved state survives, as a restarted service's
  // does.
  void dropConnection();
  void restore();
  bool reachable() const { return reachable_; }

  // What the service was sent.
  std::vector<platform::VPNStartOptions> startOptions;
  int stopRequests = 0;
  int saves = 0;
  std::vector<std::string> messages;

 private:
  SimulatedTunnelService(Executor executor, VirtualClock& clock);
  struct Peer;

  void listen();
  Async<void> serve(std::shared_ptr<Peer> peer);
  std::optional<platform::ServiceReply> answer(const platform::ServiceRequest& request);
  void send(Peer& peer, const platform::ServiceMessage& message);
  void changeStatus(Saved& saved, long long status);
  void startTunnel(const std::string& identifier, platform::TunnelStartOptions options);
  void stopTunnel(const std::string& identifier);
  void play(const std::string& identifier, SimulatedStart script, std::string attemptID,
            std::uint64_t generation);
  std::uint64_t bumpGeneration(const std::string& identifier);

  Executor executor_;
  VirtualClock& clock_;
  std::string folder_;
  std::string socketPath_;
  std::shared_ptr<void> acceptor_;  // asio's acceptor, kept out of this header
  std::vector<std::shared_ptr<Peer>> peers_;
  struct HeldReply;
  std::vector<std::shared_ptr<HeldReply>> held_;
  std::vector<Saved> saved_;
  std::map<std::string, std::uint64_t> generations_;  // newer starts and stops end older scripts
  std::map<std::string, TaskHandle<void>> scripts_;
  std::map<std::string, std::string> runningAttempt_;
  int nextIdentifier_ = 1;
  bool reachable_ = true;
};

}  // namespace tesk::testing
