/*
 * Turns engine event names into the session's failure code, progress bits and stop request, and
 * picks the code sent and whether to stop for each event. Names are tested by exact match or
 * substring, so the order of the tests decides overlapping names.
 */
#include "TeskPacketTunnel/native/TeskOVEventMapping.hpp"

namespace tesk {
namespace {

bool contains(std::string_view name, std::string_view part) {
  return name.find(part) != std::string_view::npos;
}

// Codes sent through the event callback. 0 is the default Reaction and means nothing is sent.
constexpr std::int32_t eventConnecting = 1;
constexpr std::int32_t eventConnected = 2;
constexpr std::int32_t eventReconnecting = 3;
constexpr std::int32_t eventDisconnected = 4;
constexpr std::int32_t eventError = 5;

}  // namespace

// For example, TLS_AUTH_FAIL contains "TLS" and yields 3, TCP_CONNECT_ERROR reaches the "TCP" test
// and yields 5, and DECRYPT_ERROR matches nothing and yields 7.
std::uint32_t TeskOVEventMapping::failureCodeFor(std::string_view name) noexcept {
  if (name == "AUTH_FAILED") return 2;
  if (name == "CERT_VERIFY_FAIL" || contains(name, "TLS") || contains(name, "SSL")) return 3;
  if (name == "CONNECTION_TIMEOUT" || name == "INACTIVE_TIMEOUT" || name == "KEEPALIVE_TIMEOUT") {
    return 4;
  }
  if (name == "TRANSPORT_ERROR" || contains(name, "NETWORK") || contains(name, "RESOLVE") ||
      contains(name, "TCP")) {
    return 5;
  }
  if (name == "TUN_SETUP_FAILED" || name == "TUN_ERROR") return 6;
  return 7;
}

std::uint32_t TeskOVEventMapping::progressBitFor(std::string_view name) noexcept {
  if (name == "CONNECTING") return progressConnecting;
  if (name == "WAIT") return progressWait;
  if (name == "GET_CONFIG") return progressGetConfig;
  if (name == "ASSIGN_IP") return progressAssignIP;
  if (name == "CONNECTED") return progressConnected;
  return 0;
}

// The exchange succeeds only while the stored code is 0, so the first failure wins. For example, a
// DISCONNECTED (8) after a network error (5) leaves 5.
void TeskOVEventMapping::recordFailure(std::uint32_t code) noexcept {
  std::uint32_t none = 0;
  failureCode_.compare_exchange_strong(none, code);
}

// Progress is added before the stop check, so bits keep accumulating after a stop. Such events
// then send nothing but still return stopEngine.
TeskOVEventMapping::Reaction TeskOVEventMapping::onEvent(bool error, bool fatal,
                                                         std::string_view name) {
  if (auto bit = progressBitFor(name)) addProgress(bit);
  if (stopRequested()) return {0, true};
  if (error || fatal) {
    recordFailure(failureCodeFor(name));
    requestStop();
    return {eventError, true};
  }
  // A CONNECTED with no established tunnel is recorded with the tunnel setup code 6.
  if (name == "CONNECTED") {
    if (established_) return {eventConnected, false};
    recordFailure(6);
    requestStop();
    return {eventError, true};
  }
  // Records 9 and stops, yet the event is still sent as reconnecting (3).
  if (name == "RECONNECTING") {
    recordFailure(9);
    established_ = false;
    requestStop();
    return {eventReconnecting, true};
  }
  if (name == "CONNECTING" || name == "RESOLVE" || name == "WAIT") return {eventConnecting, false};
  // Records 8 only if nothing was recorded earlier, and does not request a stop itself.
  if (name == "DISCONNECTED") {
    recordFailure(8);
    established_ = false;
    return {eventDisconnected, false};
  }
  // Any other non-error name, such as GET_CONFIG, yields {0, false}: nothing is sent and there is
  // no stop.
  return {};
}

}  // namespace tesk
