/*
 * Builds the text once, at construction, so what() can return a pointer that stays valid as long
 * as the exception lives.
 */
#include "TeskCore/sstp/SSTPPPPReceiveFailure.hpp"

#include <ostream>

namespace tesk {

SSTPPPPReceiveFailure::SSTPPPPReceiveFailure(int code)
    : code_(code), text_("SSTPPPPReceiveFailure(code: " + std::to_string(code) + ")") {}

std::ostream& operator<<(std::ostream& os, const SSTPPPPReceiveFailure& failure) {
  return os << failure.what();
}

}  // namespace tesk
