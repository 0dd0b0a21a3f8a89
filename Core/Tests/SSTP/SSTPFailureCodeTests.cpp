/*
 * Tests SSTPFailureCode::classify, which maps a captured exception to a numeric failure code. Each
 * row wraps an error in an exception_ptr, so classify must recover the concrete type from a
 * rethrow rather than from a static type. SSTPPPPReceiveFailure passes its own code through, and
 * every kind of the other SSTP error types maps to one fixed code. SSTPStartExpiry maps to 8000
 * plus its overdue seconds, and cancellation maps to 256. Any unrecognised exception, and a null
 * pointer, both fall back to 219.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPFailureCode.hpp"
#include "TeskCore/sstp/SSTPFramingError.hpp"
#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPPPReceiveFailure.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskCore/sstp/SSTPStartExpiry.hpp"
#include "TeskCore/sstp/SSTPStartOptionsError.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {
namespace {

// Moves the error into an exception_ptr, keeping its dynamic type, just as a caught and stored
// exception would be.
template <class E>
std::exception_ptr error(E e) {
  return std::make_exception_ptr(std::move(e));
}

// Codes cluster by type: TLS 240–245, PPP 211/216/253/254, session 212/213/215/255, framing
// 251–252, HTTPS 260–263, admission 270–274 and start options 291–295. Start expiry adds its
// seconds to 8000, so 999 gives 8999.
TEST(SSTPFailureCodeTest, EveryRow) {
  const std::pair<std::exception_ptr, int> rows[] = {
      {error(SSTPPPPReceiveFailure(301)), 301},
      {error(SSTPPPPReceiveFailure(799)), 799},
      {error(SSTPPPPError(SSTPPPPError::malformed)), 211},
      {error(SSTPPPPError(SSTPPPPError::unsupportedAuthentication)), 253},
      {error(SSTPPPPError(SSTPPPPError::authenticationMismatch)), 216},
      {error(SSTPPPPError(SSTPPPPError::cryptoFailed)), 254},
      {error(SSTPSessionError(SSTPSessionError::unexpectedMessage)), 213},
      {error(SSTPSessionError(SSTPSessionError::closed)), 255},
      {error(SSTPSessionError(SSTPSessionError::timeout)), 215},
      {error(SSTPSessionError(SSTPSessionError::peerClosed)), 212},
      {error(SSTPFramingError(SSTPFramingError::invalidPacket)), 251},
      {error(SSTPFramingError(SSTPFramingError::bufferLimit)), 252},
      {error(SSTPTLSError(SSTPTLSError::invalidConfiguration)), 244},
      {error(SSTPTLSError(SSTPTLSError::closed)), 240},
      {error(SSTPTLSError(SSTPTLSError::timeout)), 243},
      {error(SSTPTLSError(SSTPTLSError::connectionFailed)), 242},
      {error(SSTPTLSError(SSTPTLSError::missingCertificate)), 245},
      {error(SSTPTLSError(SSTPTLSError::backpressure)), 241},
      {error(SSTPHTTPSError(SSTPHTTPSError::invalidHost)), 260},
      {error(SSTPHTTPSError(SSTPHTTPSError::invalidResponse)), 261},
      {error(SSTPHTTPSError(SSTPHTTPSError::limitExceeded)), 262},
      {error(SSTPHTTPSError(SSTPHTTPSError::closed)), 263},
      {error(SSTPAdmissionError(SSTPAdmissionError::unsupportedNode)), 270},
      {error(SSTPAdmissionError(SSTPAdmissionError::invalidMaterial)), 271},
      {error(SSTPAdmissionError(SSTPAdmissionError::unavailable)), 272},
      {error(SSTPAdmissionError(SSTPAdmissionError::expired)), 273},
      {error(SSTPAdmissionError(SSTPAdmissionError::alreadyConsumed)), 274},
      {error(SSTPStartExpiry(0)), 8000},
      {error(SSTPStartExpiry(999)), 8999},
      {error(SSTPStartOptionsError(SSTPStartOptionsError::missingPayload)), 291},
      {error(SSTPStartOptionsError(SSTPStartOptionsError::invalidEnvelope)), 292},
      {error(SSTPStartOptionsError(SSTPStartOptionsError::invalidDeadline)), 293},
      {error(SSTPStartOptionsError(SSTPStartOptionsError::wrongNode)), 294},
      {error(SSTPStartOptionsError(SSTPStartOptionsError::clockDisagreement)), 295},
      {error(CancellationError()), 256},
      {error(std::runtime_error("other")), 219},
      {nullptr, 219},
  };
  // The expected code is streamed into the failure message, because it identifies the failing row.
  for (const auto& [e, expected] : rows)
    EXPECT_EQ(SSTPFailureCode::classify(e), expected) << expected;
}

}  // namespace
}  // namespace tesk
