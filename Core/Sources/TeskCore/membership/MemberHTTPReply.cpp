/*
 * Prints a reply for logs as its status, body size and any retry delay, leaving the body's content
 * out.
 */
#include "TeskCore/membership/MemberHTTPReply.hpp"

#include <ostream>

namespace tesk {

std::ostream& operator<<(std::ostream& os, const MemberHTTPReply& reply) {
  os << "MemberHTTPReply(status: " << reply.status << ", " << reply.data.size() << " bytes";
  if (reply.retryAfterSeconds) os << ", retry after " << *reply.retryAfterSeconds << " s";
  return os << ")";
}

}  // namespace tesk
