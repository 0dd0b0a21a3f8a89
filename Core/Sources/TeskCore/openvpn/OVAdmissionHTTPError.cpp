/*
 * Builds the error for a refused admission request. fromReply clamps the status and stamps the
 * time of the refusal. The constructor composes the user message from messageFor and describe, the
 * same helper description() uses with the stored fields, so the message and the printed value
 * agree.
 */
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"

#include <cstdio>
#include <ctime>
#include <ostream>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/openvpn/OVCapacityHTTPPolicy.hpp"

namespace tesk {

namespace {

std::string describe(std::int64_t status, const std::string& serverID, const std::string& time) {
  // For example, status 503 and server "kr-1" give "OV-HTTP-503 · kr-1 · " followed by the time
  // text.
  return "OV-HTTP-" + std::to_string(status) + " \u00B7 " + serverID + " \u00B7 " + time;
}

}  // namespace

OVAdmissionHTTPError::OVAdmissionHTTPError(std::int64_t status, std::string serverID,
                                           std::string observedAtChinaTime, bool permitsRetry)
    : UserFacingError(messageFor(status, describe(status, serverID, observedAtChinaTime))),
      status_(status),
      serverID_(std::move(serverID)),
      observedAtChinaTime_(std::move(observedAtChinaTime)),
      permitsRetry_(permitsRetry) {}

OVAdmissionHTTPError OVAdmissionHTTPError::fromReply(
    std::int64_t status, std::string_view body, std::string serverID,
    std::chrono::system_clock::time_point observedAt) {
  // For example, 503 is kept while 42 or 1000 becomes 0; the retry check still sees the raw
  // status.
  const std::int64_t kept = status >= 100 && status <= 599 ? status : 0;
  return OVAdmissionHTTPError(kept, std::move(serverID), chinaTime(observedAt),
                              OVCapacityHTTPPolicy::isRetryableHTTP(status, body));
}

std::string OVAdmissionHTTPError::chinaTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time).time_since_epoch().count();
  // Adds eight hours and then formats the result as UTC, so gmtime_r yields the UTC+8 wall clock;
  // for example 16:30:00 UTC becomes 00:30:00 of the next day.
  const std::time_t shifted = static_cast<std::time_t>(seconds + 8 * 3600);
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+08:00", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string OVAdmissionHTTPError::description() const {
  return describe(status_, serverID_, observedAtChinaTime_);
}

std::string OVAdmissionHTTPError::messageFor(std::int64_t status, const std::string& description) {
  std::string first;
  // Any status not listed here, including the 0 from a clamped value, gets the generic first line.
  switch (status) {
    case 429:
      first = MemberFailure::messageFor(MemberFailure::Kind::rateLimited);
      break;
    case 403:
      first = MemberFailure::messageFor(MemberFailure::Kind::accessDenied);
      break;
    case 401:
      first = MemberFailure::messageFor(MemberFailure::Kind::invalidCredentials);
      break;
    default:
      first = "OV 연결 정보 발급에 실패했습니다.";
      break;
  }
  return first + "\n" + description;
}

std::ostream& operator<<(std::ostream& os, const OVAdmissionHTTPError& error) {
  return os << error.description();
}

}  // namespace tesk
