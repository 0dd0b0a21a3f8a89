// Replies for the allocation and admission tests, and a transport that answers "server-allocate"
// with the request's own request id.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskCore/membership/MemberTransport.hpp"

namespace tesk {
class Clock;
}

namespace tesk::testing {

class FakeMemberTransport;

namespace allocation {

// Stands for the request's "requestId" in a scripted "server-allocate" body.
inline constexpr const char* kRequestID = "$REQUEST_ID";

// A 200 "server-allocate" body offering `candidates` (wait false), echoing kRequestID.
std::string offer(const std::vector<std::string>& candidates);
// A 200 body with no candidates and wait true, with the pending reason or without a reason.
std::string pending();
std::string wait();
// 503 {"code":"ALLOCATION_UNAVAILABLE"}.
std::string unavailableCode();
// `body` with kRequestID replaced by `requestID`.
std::string withRequestID(std::string body, const std::string& requestID);
// The "requestId" of a "server-allocate" request body.
std::string requestIDOf(const std::string& body);

// A valid "tcp-connect" reply for a node of the member fixtures' directory ("seoul-01" is at
// 198.51.100.1:443, name "seoul-01.vpn.example"), carrying `ticket`.
std::string admissionReply(const std::string& serverID, const std::string& ticket,
                           std::int64_t validForSeconds = 60);
// A 43-character ticket, different for each `seed`.
std::string ticket(int seed);

// Passes every request on to a FakeMemberTransport (which records, gates and scripts it) after
// an optional wait on `clock`, then puts the request's own request id into a "server-allocate"
// reply. Records the time-out each "server-allocate" request was given.
class AllocationTransport final : public MemberTransport {
 public:
  AllocationTransport(std::shared_ptr<FakeMemberTransport> inner, Clock& clock);

  Async<MemberHTTPReply> post(std::string path, std::string body) override;
  Async<MemberHTTPReply> post(std::string path, std::string body, double timeout) override;

  // Every later request first waits this long on the clock.
  void setDelay(double seconds) { delay_ = seconds; }
  std::vector<double> timeouts() const;

 private:
  std::shared_ptr<FakeMemberTransport> inner_;
  Clock& clock_;
  double delay_ = 0;
  mutable std::mutex mutex_;
  std::vector<double> timeouts_;
};

}  // namespace allocation
}  // namespace tesk::testing
