// The role of the HTTPS transport that posts a JSON body to a membership API path.
#pragma once

#include <string>

#include "TeskCore/membership/MemberHTTPReply.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Any status comes back as a reply; what it means is the request builder's business. Failures:
// MemberFailure for refused arguments or replies that break the transport's rules,
// CancellationError for a cancelled caller, the HTTPS client's own error for transport failures.
class MemberTransport {
 public:
  virtual ~MemberTransport() = default;

  virtual Async<MemberHTTPReply> post(std::string path, std::string body) = 0;

  // The same with a time-out in seconds. The default ignores the time-out and calls the
  // two-argument post(), so a conformer that overrides only that one ignores every time-out.
  // (A conformer that overrides only the two-argument post() should add
  // `using MemberTransport::post;` so this one stays visible.)
  virtual Async<MemberHTTPReply> post(std::string path, std::string body, double timeout);
};

}  // namespace tesk
