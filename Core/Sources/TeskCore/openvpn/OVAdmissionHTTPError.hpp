// A "tcp-connect" refusal that does not mean a full server, shown with status, server and time.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// message(): a first line chosen by status (the membership messages for 429, 403 and 401,
// otherwise "OV 연결 정보 발급에 실패했습니다."), a line feed, then `description()`:
// "OV-HTTP-" + status + " · " + server id + " · " + time. Carries no server text.
class OVAdmissionHTTPError : public UserFacingError {
 public:
  OVAdmissionHTTPError(std::int64_t status, std::string serverID, std::string observedAtChinaTime,
                       bool permitsRetry);

  // The refusal of a request for `serverID` with this status and body, handled at
  // `observedAt`: the status is kept when it lies in 100...599, else 0; the retry permission is
  // OVCapacityHTTPPolicy::isRetryableHTTP of the same status and body.
  static OVAdmissionHTTPError fromReply(std::int64_t status, std::string_view body,
                                        std::string serverID,
                                        std::chrono::system_clock::time_point observedAt);

  // "yyyy-MM-ddTHH:mm:ss+08:00": the wall-clock time in China Standard Time, which has kept
  // UTC+8 without daylight saving since 1991, so no time-zone data is read.
  static std::string chinaTime(std::chrono::system_clock::time_point time);

  std::int64_t status() const noexcept { return status_; }
  const std::string& serverID() const noexcept { return serverID_; }
  const std::string& observedAtChinaTime() const noexcept { return observedAtChinaTime_; }
  bool permitsRetry() const noexcept { return permitsRetry_; }

  // "OV-HTTP-<status> · <server id> · <time>"; also what the value prints as.
  std::string description() const;

  friend bool operator==(const OVAdmissionHTTPError& a, const OVAdmissionHTTPError& b) {
    return a.status_ == b.status_ && a.serverID_ == b.serverID_ &&
           a.observedAtChinaTime_ == b.observedAtChinaTime_ && a.permitsRetry_ == b.permitsRetry_;
  }
  friend std::ostream& operator<<(std::ostream& os, const OVAdmissionHTTPError& error);
  friend void PrintTo(const OVAdmissionHTTPError& error, std::ostream* os) { *os << error; }

 private:
  static std::string messageFor(std::int64_t status, const std::string& description);

  std::int64_t status_;
  std::string serverID_;
  std::string observedAtChinaTime_;
  bool permitsRetry_;
};

}  // namespace tesk
