/*
 * Gives each session error kind its fixed display text.
 */
#include "TeskCore/sstp/SSTPSessionError.hpp"

namespace tesk {

const char* SSTPSessionError::describe(Kind kind) noexcept {
  using enum SSTPSessionErrorKind;
  switch (kind) {
    case unexpectedMessage:
      return "SSTPSessionError.unexpectedMessage";
    case closed:
      return "SSTPSessionError.closed";
    case timeout:
      return "SSTPSessionError.timeout";
    case peerClosed:
      return "SSTPSessionError.peerClosed";
  }
  // Reached only for a value outside the four enumerators, since the switch has no default.
  return "SSTPSessionError";
}

}  // namespace tesk
