// Turns any failure of the SSTP client into the one numeric code a tunnel leaves behind.
#pragma once

#include <exception>

namespace tesk {

struct SSTPFailureCode {
  // Codes the runtime and its bridge set directly.
  static constexpr int ownerStop = 201;
  static constexpr int pathChanged = 220;
  static constexpr int readBatch = 231;
  static constexpr int deliver = 232;
  static constexpr int send = 234;
  static constexpr int settings = 280;

  // An explicit table by kind: SSTPPPPReceiveFailure its own code; SSTPPPPError 211, 253, 216,
  // 254; SSTPSessionError 213, 255, 215, 212; SSTPFramingError 251, 252; SSTPTLSError 244, 240,
  // 243, 242, 245, 241; SSTPHTTPSError 260-263; SSTPAdmissionError 270-274 (unsupportedNode,
  // invalidMaterial, unavailable, expired, alreadyConsumed); SSTPStartExpiry 8000 plus its
  // overdue seconds; SSTPStartOptionsError 291-295; a task cancellation 256; anything else 219.
  static int classify(std::exception_ptr error);
};

}  // namespace tesk
