// The messages between the application and the tunnel service, and how they travel.
#pragma once

// The tunnel service protocol
// ===========================
//
// Transport: a Unix stream socket (the service listens on /run/brenn.teskvpn/tunnel.sock; tests
// pass their own path). The service checks the peer's credentials when it accepts: root or a
// member of the allowed group, else the connection is closed before a byte is read.
//
// Framing: every message is a 4-byte big-endian length N followed by N bytes holding exactly one
// JSON object (UTF-8, no duplicate keys, strict grammar). Each object has a "type" string and,
// per type, an exact set of keys; any other key, a missing key or a wrong JSON type is a protocol
// breach. Bounds (N, in bytes): a "start" request at most 128 KiB, any other client message at
// most 8 KiB, service messages at most 256 KiB; N = 0 is a breach. A provider message carries at
// most 4 KiB of decoded bytes. A breach closes that connection only.
//
// Session: the client's first message is "hello"; the service answers with its own "hello" and
// then serves requests. A service that cannot serve at all (its network state cannot be locked
// until an administrator mends it) answers a hello that asks for "refusals" with
//
//   {"type":"refused","error":<error>}
//
// in place of its own, and closes the connection; a client without that capability is closed
// without an answer. The service closes a connection that has not said hello within 5 s,
// that says hello twice, or whose version it does not speak. At most 8 requests may wait for
// their reply per connection; a 9th is a breach. The service serves at most 16 connections.
//
//   {"type":"hello","version":1,"capabilities":["configurations", ...]}
//
// Requests (client to service) carry an "id", an integer 1 ... 2^53 - 1 the client chooses; the
// reply to it carries the same "id". Replies may come out of order.
//
//   {"type":"listConfigurations","id":1}
//       -> {"type":"configurations","id":1,"configurations":[{"configuration":{...},"status":1}]}
//   {"type":"saveConfiguration","id":2,"configuration":{...}}      (an empty "id" field: new)
//       -> {"type":"configurationSaved","id":2,"configuration":{... with its id}}
//   {"type":"removeConfiguration","id":3,"configurationID":"..."}  -> {"type":"done","id":3}
//   {"type":"start","id":4,"configurationID":"...",
//    "options":{"tesk.ov.material.v1":{"data":"<base64>"},"attemptID":{"string":"..."}}}
//       -> {"type":"done","id":4}        (the status is already "connecting" when it is sent)
//   {"type":"stop","id":5,"configurationID":"..."}                 -> {"type":"done","id":5}
//   {"type":"status","id":6,"configurationID":"..."}
//       -> {"type":"status","id":6,"status":3}
//   {"type":"lastDisconnectError","id":7,"configurationID":"..."}
//       -> {"type":"lastDisconnectError","id":7,"error":null | <error>}
//   {"type":"providerMessage","id":8,"configurationID":"...","data":"<base64>"}
//       -> {"type":"providerMessage","id":8,"data":null | "<base64>"}
//   any request -> {"type":"error","id":n,"error":<error>} when it is refused.
//
// Events (service to client, no "id"), sent to every connection that said hello:
//
//   {"type":"statusChanged","configurationID":"...","status":2}
//
// A configuration: {"id","providerBundleIdentifier","serverAddress","providerConfiguration"
// (object of string keys to integers),"includeAllNetworks","excludeLocalNetworks",
// "enforceRoutes","localizedDescription","enabled","onDemandEnabled"}.
//
// Statuses are integers: 0 invalid, 1 disconnected, 2 connecting, 3 connected, 4 reasserting,
// 5 disconnecting.
//
// An error: {"domain":"...","code":<integer>} with optional "attemptID" (string) and "underlying"
// (an error); a chain is at most 8 errors deep. Stop codes use the domain "TeskVPN.OVProvider";
// plain failures of the service use "TeskVPNMacPacketTunnel.OVFailure" with the failure kind's
// position as code.
//
// Start options never appear in a log, a state file or a reply. A client going away stops
// nothing: the tunnel lives until a "stop".
//
// Evolution: messages and capabilities are only ever added. A client asks for a capability in
// its hello; the service sends only messages the client's version and capabilities know.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "TeskSupport/PlatformError.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk::platform {

namespace tunnelservice {
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr const char* defaultSocketPath = "/run/brenn.teskvpn/tunnel.sock";
inline constexpr std::size_t maxStartBytes = 128 * 1024;
inline constexpr std::size_t maxRequestBytes = 8 * 1024;
inline constexpr std::size_t maxServiceMessageBytes = 256 * 1024;
inline constexpr std::size_t maxProviderMessageBytes = 4 * 1024;
inline constexpr std::size_t maxPendingRequests = 8;
inline constexpr std::size_t maxConnections = 16;
inline constexpr double helloTimeoutSeconds = 5;
inline constexpr std::size_t maxErrorDepth = 8;
inline constexpr std::int64_t maxRequestID = (std::int64_t{1} << 53) - 1;
// Capabilities of version 1; a client asks for the ones it uses.
inline constexpr const char* capConfigurations = "configurations";
inline constexpr const char* capTunnel = "tunnel";
inline constexpr const char* capStatusEvents = "statusEvents";
inline constexpr const char* capProviderMessages = "providerMessages";
inline constexpr const char* capRefusals = "refusals";
std::vector<std::string> allCapabilities();
}  // namespace tunnelservice

// The service's status of a configuration, in the order of its integer values.
enum class TunnelStatus : std::int64_t {
  invalid = 0,
  disconnected = 1,
  connecting = 2,
  connected = 3,
  reasserting = 4,
  disconnecting = 5,
};

// A saved VPN configuration as the application writes it.
struct TunnelConfiguration {
  std::string id;  // assigned by the service on the first save; empty before
  std::string providerBundleIdentifier;
  std::string serverAddress;
  std::map<std::string, std::int64_t> providerConfiguration;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  bool enforceRoutes = false;
  std::string localizedDescription;
  bool enabled = false;
  bool onDemandEnabled = false;
  friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};

// One start option's value: raw bytes or text.
struct TunnelOptionData {
  std::string bytes;
  friend bool operator==(const TunnelOptionData&, const TunnelOptionData&) = default;
};
using TunnelOptionValue = std::variant<TunnelOptionData, std::string>;

// The start options. They carry the ticket: print redacted, never logged or stored.
struct TunnelStartOptions {
  std::map<std::string, TunnelOptionValue, std::less<>> values;
  friend bool operator==(const TunnelStartOptions&, const TunnelStartOptions&) = default;
  TESK_PRINTS_REDACTED(TunnelStartOptions, "TunnelStartOptions(<redacted>)")
};

// Both directions' first message.
struct ServiceHello {
  std::int64_t version = tunnelservice::protocolVersion;
  std::vector<std::string> capabilities;
  friend bool operator==(const ServiceHello&, const ServiceHello&) = default;
};

// Requests, client to service.
struct ListConfigurationsRequest {
  friend bool operator==(const ListConfigurationsRequest&,
                         const ListConfigurationsRequest&) = default;
};
struct SaveConfigurationRequest {
  TunnelConfiguration configuration;
  friend bool operator==(const SaveConfigurationRequest&,
                         const SaveConfigurationRequest&) = default;
};
struct RemoveConfigurationRequest {
  std::string configurationID;
  friend bool operator==(const RemoveConfigurationRequest&,
                         const RemoveConfigurationRequest&) = default;
};
struct StartTunnelRequest {
  std::string configurationID;
  TunnelStartOptions options;
  friend bool operator==(const StartTunnelRequest&, const StartTunnelRequest&) = default;
};
struct StopTunnelRequest {
  std::string configurationID;
  friend bool operator==(const StopTunnelRequest&, const StopTunnelRequest&) = default;
};
struct StatusRequest {
  std::string configurationID;
  friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
struct LastDisconnectErrorRequest {
  std::string configurationID;
  friend bool operator==(const LastDisconnectErrorRequest&,
                         const LastDisconnectErrorRequest&) = default;
};
struct ProviderMessageRequest {
  std::string configurationID;
  std::string data;  // raw bytes, at most maxProviderMessageBytes
  friend bool operator==(const ProviderMessageRequest&, const ProviderMessageRequest&) = default;
};

using ServiceRequest =
    std::variant<ListConfigurationsRequest, SaveConfigurationRequest, RemoveConfigurationRequest,
                 StartTunnelRequest, StopTunnelRequest, StatusRequest, LastDisconnectErrorRequest,
                 ProviderMessageRequest>;

// A request with its identifier.
struct ServiceRequestFrame {
  std::int64_t id = 0;
  ServiceRequest request;
  friend bool operator==(const ServiceRequestFrame&, const ServiceRequestFrame&) = default;
};

// Any client message.
using ClientMessage = std::variant<ServiceHello, ServiceRequestFrame>;

// Replies, service to client.
struct ConfigurationEntry {
  TunnelConfiguration configuration;
  std::int64_t status = 0;  // a TunnelStatus value
  friend bool operator==(const ConfigurationEntry&, const ConfigurationEntry&) = default;
};
struct ConfigurationsReply {
  std::vector<ConfigurationEntry> configurations;
  friend bool operator==(const ConfigurationsReply&, const ConfigurationsReply&) = default;
};
struct ConfigurationSavedReply {
  TunnelConfiguration configuration;
  friend bool operator==(const ConfigurationSavedReply&, const ConfigurationSavedReply&) = default;
};
struct DoneReply {
  friend bool operator==(const DoneReply&, const DoneReply&) = default;
};
struct StatusReply {
  std::int64_t status = 0;  // a TunnelStatus value
  friend bool operator==(const StatusReply&, const StatusReply&) = default;
};
struct LastDisconnectErrorReply {
  std::optional<PlatformError> error;
  friend bool operator==(const LastDisconnectErrorReply&,
                         const LastDisconnectErrorReply&) = default;
};
struct ProviderMessageReply {
  std::optional<std::string> data;  // raw bytes; none when the provider had no answer
  friend bool operator==(const ProviderMessageReply&, const ProviderMessageReply&) = default;
};
struct ErrorReply {
  PlatformError error;
  friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

using ServiceReply =
    std::variant<ConfigurationsReply, ConfigurationSavedReply, DoneReply, StatusReply,
                 LastDisconnectErrorReply, ProviderMessageReply, ErrorReply>;

struct ServiceReplyFrame {
  std::int64_t id = 0;
  ServiceReply reply;
  friend bool operator==(const ServiceReplyFrame&, const ServiceReplyFrame&) = default;
};

// Events, service to client.
struct StatusChangedEvent {
  std::string configurationID;
  std::int64_t status = 0;  // a TunnelStatus value
  friend bool operator==(const StatusChangedEvent&, const StatusChangedEvent&) = default;
};

// In place of the service's hello: why it serves nobody now.
struct ServiceRefusal {
  PlatformError error;
  friend bool operator==(const ServiceRefusal&, const ServiceRefusal&) = default;
};

// Any service message.
using ServiceMessage =
    std::variant<ServiceHello, ServiceReplyFrame, StatusChangedEvent, ServiceRefusal>;

// The "type" text of a request or reply, for logs (never the content).
const char* typeName(const ServiceRequest& request);
const char* typeName(const ServiceReply& reply);

}  // namespace tesk::platform
