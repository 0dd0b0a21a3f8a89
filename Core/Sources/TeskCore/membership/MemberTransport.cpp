/*
 * Default time-out post: drops the time-out and forwards to the two-argument post() of the same
 * object.
 */
#include "TeskCore/membership/MemberTransport.hpp"

#include <utility>

namespace tesk {

Async<MemberHTTPReply> MemberTransport::post(std::string path, std::string body, double) {
  co_return co_await post(std::move(path), std::move(body));
}

}  // namespace tesk
