// The connection of one saved VPN configuration: its status, start and stop, why it last went
// down, and provider messages to its running tunnel.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "TeskSupport/Executor.hpp"
#include "TeskSupport/PlatformError.hpp"
#include "TeskSupport/Published.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk::platform {

// Raw connection statuses 0 to 5 as the service reports them, and the value a connection shows
// while the service cannot be reached (the service itself never reports a negative status).
// Callers must treat any value outside 0...5 as unknown: neither down nor up.
namespace vpnstatus {
constexpr long long invalid = 0;
constexpr long long disconnected = 1;
constexpr long long connecting = 2;
constexpr long long connected = 3;
constexpr long long reasserting = 4;
constexpr long long disconnecting = 5;
constexpr long long unreachable = -1;
}  // namespace vpnstatus

// Raw bytes among the start options. They carry the admission ticket: prints redacted.
struct VPNOptionData {
  std::string bytes;
  friend bool operator==(const VPNOptionData&, const VPNOptionData&) = default;
  TESK_PRINTS_REDACTED(VPNOptionData, "VPNOptionData(<redacted>)")
};

// The options of one start: names to bytes or text. Read once by the provider, never stored.
using VPNStartOptions =
    std::map<std::string, std::variant<VPNOptionData, std::string>, std::less<>>;

// Sends one provider message to the running tunnel. Returns false when it could not be sent at
// all (then `onReply` is never called); otherwise calls `onReply` once, from any thread, with
// the answer's bytes or none.
using VPNMessageSender = std::function<bool(
    const std::string& message, std::function<void(std::optional<std::string>)> onReply)>;

// Used on the owner's executor (the application's main thread). One object per loaded
// configuration; it stays valid after the configuration is removed (then it reports invalid).
class VPNConnection {
 public:
  virtual ~VPNConnection() = default;

  // The newest raw status the service reported for this configuration: vpnstatus values 0...5,
  // `vpnstatus::unreachable` (or another value outside 0...5) while the service cannot be
  // reached. Cheap; never waits.
  virtual long long status() const = 0;

  // Calls `onChange` on the owner's executor each time status() may read differently: the
  // service reported a status, or its connection was made or lost. While the service cannot be
  // reached nothing reports, so a caller that waits for it to come back looks again itself.
  [[nodiscard]] virtual Subscription onStatusChange(std::function<void()> onChange) = 0;

  // Asks the service to start the tunnel with `options`. Returns once the service accepted the
  // request; whether the tunnel comes up shows in status(). A refusal throws the service's
  // PlatformError; an unreachable service throws PlatformError too.
  virtual Async<void> startTunnel(VPNStartOptions options) = 0;

  // Asks the service to stop the tunnel, whatever its status. Returns at once and never fails:
  // status() shows when the tunnel is down.
  virtual void stopTunnel() = 0;

  // The error that ended this configuration's latest tunnel, with its cause chain; none when
  // there is none or it cannot be read.
  virtual Async<std::optional<PlatformError>> fetchLastDisconnectError() = 0;

  // Sends provider messages to this configuration's running tunnel.
  virtual VPNMessageSender messageSender() = 0;
};

}  // namespace tesk::platform
