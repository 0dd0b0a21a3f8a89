// Runs one SSTP tunnel: the session to a configured link, the network settings, the data path,
// the packet bridge, the physical path watch, and a stop in a fixed order that leaves one code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/OVNetworkChangePolicy.hpp"
#include "TeskCore/openvpn/OVPacketFlow.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"
#include "TeskCore/sstp/SSTPPacketBridge.hpp"
#include "TeskCore/sstp/SSTPRuntimeSession.hpp"
#include "TeskCore/sstp/SSTPRuntimeSystem.hpp"
#include "TeskCore/sstp/SSTPTLSTransport.hpp"
#include "TeskPlatform/network/PathMonitor.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// What the runtime's node constructor takes in code: test trust, the clock, the path monitor
// factory.
struct SSTPRuntimeNodeOptions {
  SSTPTLSTransport::Options trust;
  Clock* clock = nullptr;                       // the system clock when none
  platform::PathMonitorFactory monitorFactory;  // the netlink monitor when none
};

// Confined to the executor it is given ("the main thread"): every call, callback and task body
// that touches its fields runs there. Used once: start() only from idle.
class SSTPRuntime : public std::enable_shared_from_this<SSTPRuntime> {
 public:
  enum class State { idle, starting, connected, stopping, stopped, cleanupRequired };
  using MakeBridge =
      std::function<std::shared_ptr<SSTPRuntimeBridge>(const SSTPIPCP::Configuration&, int mtu)>;

  using NodeOptions = SSTPRuntimeNodeOptions;

  static std::shared_ptr<SSTPRuntime> make(Executor executor,
                                           std::shared_ptr<SSTPRuntimeSession> session,
                                           std::shared_ptr<SSTPRuntimeSystem> system,
                                           std::string serverIPv4, MakeBridge makeBridge);
  // Over a given session with the real packet bridge over `flow` and no path watch.
  static std::shared_ptr<SSTPRuntime> make(Executor executor,
                                           std::shared_ptr<SSTPRuntimeSession> session,
                                           std::shared_ptr<SSTPRuntimeSystem> system,
                                           std::string serverIPv4,
                                           std::shared_ptr<OVPacketFlow> flow);
  // A TLS session to the node's host and port through `serverIPv4`, a packet bridge over `flow`
  // and a physical path watch. Throws SSTPPPPError(malformed) for an unacceptable server
  // address, or the session's construction failure. `io` runs the TLS connection.
  static std::shared_ptr<SSTPRuntime> make(Executor executor, Executor io, const SSTPNode& node,
                                           const std::string& serverIPv4,
                                           std::shared_ptr<SSTPRuntimeSystem> system,
                                           std::shared_ptr<OVPacketFlow> flow,
                                           NodeOptions options = {});

  // Returns once connected (settings applied, bridge built, data path open, bridge started).
  // Fails with SSTPSessionError(closed) unless idle; with the failure that ended the session;
  // with a cancellation error when the owner, a path change or the caller's cancellation
  // stopped it (SSTPSessionError(closed) when removing the settings then failed). A cancelled
  // caller fails only after the stop ended.
  Async<void> start(SSTPRuntimeSession::CredentialsProvider credentials);
  // True when it ended stopped, false when cleanupRequired. Concurrent calls share one stop.
  Async<bool> stop();

  State state() const { return state_; }
  int terminationCode() const { return terminationCode_; }
  std::optional<std::int64_t> cleanupErrorCode() const { return cleanupErrorCode_; }
  std::function<void(State)> onStateChange;

  // The packet bridge failed with `code` (231, 232, 234, 240-245): the code is recorded over any
  // earlier one and the session is cancelled, which ends the tunnel.
  Async<void> bridgeFailed(int code);

  // A physical path report (from the monitor, or a test).
  Async<void> observePath(bool available, OVNetworkChangePolicy::Interfaces interfaces);

 private:
  SSTPRuntime(Executor executor, std::shared_ptr<SSTPRuntimeSession> session,
              std::shared_ptr<SSTPRuntimeSystem> system, std::string serverIPv4,
              MakeBridge makeBridge);
  class Startup;

  void setState(State state);
  void ended(std::exception_ptr error);
  Async<void> configured(SSTPIPCP::Configuration configuration);
  Async<void> received(sstp::Bytes packet);
  Async<bool> cleanupSequence();
  void checkStarting() const;
  void finishStartup(std::exception_ptr error);

  Executor executor_;
  State state_ = State::idle;
  int terminationCode_ = 201;
  std::optional<std::int64_t> cleanupErrorCode_;
  std::shared_ptr<SSTPRuntimeSession> session_;
  std::shared_ptr<SSTPRuntimeSystem> system_;
  std::string serverIPv4_;
  MakeBridge makeBridge_;
  std::shared_ptr<SSTPRuntimeBridge> bridge_;
  TaskHandle<void> worker_;
  TaskHandle<void> settingsTask_;
  std::optional<TaskHandle<bool>> cleanup_;
  bool settingsTouched_ = false;
  std::shared_ptr<Startup> startup_;
  std::exception_ptr failure_;
  OVNetworkChangePolicy pathPolicy_;
  platform::PathMonitorFactory monitorFactory_;
  std::unique_ptr<platform::PathMonitor> pathMonitor_;
};

}  // namespace tesk
