// Failures of the SSTP packet layer: a packet that breaks the wire format, a stream over its
// bounds.
#pragma once

#include "TeskCore/sstp/SSTPKindError.hpp"

namespace tesk {

enum class SSTPFramingErrorKind {
  invalidPacket,
  bufferLimit,
};

class SSTPFramingError final : public SSTPKindError<SSTPFramingError, SSTPFramingErrorKind> {
 public:
  using enum SSTPFramingErrorKind;
  using SSTPKindError::SSTPKindError;
  static const char* describe(Kind kind) noexcept;
};

}  // namespace tesk
