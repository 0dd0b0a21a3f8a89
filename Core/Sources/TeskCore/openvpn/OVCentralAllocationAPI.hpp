// The "server-allocate" request: its body with the input checks, time-out and reading of its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TeskCore/openvpn/OVAllocationSelection.hpp"

namespace tesk {

struct MemberCredentials;
struct MemberHTTPReply;

// Pure: builds the bytes to post and reads what the transport handed back; the caller sends,
// checks for cancellation and keeps the clock. The select request, in order:
//   body = api.selectRequestBody(...);                  // input checks
//   check cancellation;
//   timeout = selectTimeout(roundDeadline, now);        // no time left: timed out, nothing sent
//   reply = transport.post(path, body, timeout);
//     on failure: check cancellation, then rethrowTransportFailure(failure, preserve);
//   check cancellation;
//   selection = readReply(status, data, retryAfterSeconds, requestID, eligible, attempted);
class OVCentralAllocationAPI {
 public:
  static constexpr std::string_view path = "server-allocate";
  static constexpr std::size_t maximumBodyBytes = 8192;
  static constexpr std::size_t maximumAttempted = 5;
  // In characters (Unicode code points), not bytes: the login takes passwords of up to 128
  // characters, and a Hangul syllable is three bytes of UTF-8.
  static constexpr std::size_t maximumUsernameCharacters = 128;
  static constexpr std::size_t maximumPasswordCharacters = 128;
  static constexpr std::size_t maximumDeviceIDCharacters = 256;
  static constexpr double maximumTimeoutSeconds = 2;

  // No check here; `selectRequestBody` checks the device id's length.
  explicit OVCentralAllocationAPI(std::string deviceID) : deviceID_(std::move(deviceID)) {}

  const std::string& deviceID() const { return deviceID_; }

  // The JSON body {"username", "password", "deviceId", "registrationId", "requestId",
  // "attempted" (sorted ascending)}. Throws MemberFailure(invalidInput) unless the registration
  // id is above 0, the request id is 1 to 64 of [A-Za-z0-9_-], at most 5 ids were attempted,
  // the user name and the password are valid UTF-8 of 1 to 128 characters (code points), the
  // device id of 1 to 256,
  // every attempted id is 1 to 64 of [a-z0-9-], and the body is at most 8192 bytes. The stored
  // user name is sent as it is. The result holds the password: never log it.
  std::string selectRequestBody(const MemberCredentials& credentials, std::int64_t registrationID,
                                std::string_view requestID,
                                const std::set<std::string>& attempted) const;

  // The time-out for the request: the smaller of (deadline - now) and 2 s, where the deadline
  // is the sequence's or, without one, now + 2 s. Throws OVFailure(connectionAttemptTimedOut)
  // when that is not above 0.
  static double selectTimeout(std::optional<double> roundDeadline, double now);

  // The failure of the post: a cancellation is passed on as CancellationError; a preserved or
  // non-transient failure (OVCapacityAttemptPolicy::isTransient) unchanged; any other becomes
  // OVAllocationFailure(unavailable).
  [[noreturn]] static void rethrowTransportFailure(std::exception_ptr failure,
                                                   bool preserveTransportFailure);

  // OVAllocationParser::checkHTTP, then OVAllocationParser::parse of the same reply.
  static OVAllocationSelection readReply(std::int64_t status, std::string_view body,
                                         std::optional<std::int64_t> retryAfterSeconds,
                                         std::string_view requestID,
                                         const std::set<std::string>& eligible,
                                         const std::set<std::string>& attempted);
  static OVAllocationSelection readReply(const MemberHTTPReply& reply, std::string_view requestID,
                                         const std::set<std::string>& eligible,
                                         const std::set<std::string>& attempted);

 private:
  std::string deviceID_;
};

}  // namespace tesk
