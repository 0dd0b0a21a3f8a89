/*
 * Maps a captured exception to the numeric failure code a tunnel reports by rethrowing it and
 * matching its type against each SSTP error family in turn, then reading the code from that
 * family's per-kind table. Each family has its own overload of `code`, so each catch clause stays
 * one line. Every table falls back to 219 for a kind value outside its listed enumerators, the
 * same code used for a null pointer or an unknown exception.
 */
#include "TeskCore/sstp/SSTPFailureCode.hpp"

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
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

int code(SSTPPPPError::Kind kind) {
  switch (kind) {
    case SSTPPPPError::malformed:
      return 211;
    case SSTPPPPError::unsupportedAuthentication:
      return 253;
    case SSTPPPPError::authenticationMismatch:
      return 216;
    case SSTPPPPError::cryptoFailed:
      return 254;
  }
  return 219;
}

int code(SSTPSessionError::Kind kind) {
  switch (kind) {
    case SSTPSessionError::unexpectedMessage:
      return 213;
    case SSTPSessionError::closed:
      return 255;
    case SSTPSessionError::timeout:
      return 215;
    case SSTPSessionError::peerClosed:
      return 212;
  }
  return 219;
}

// Two kinds only: invalidPacket gives 251, and every other value, bufferLimit included, gives 252.
int code(SSTPFramingError::Kind kind) {
  return kind == SSTPFramingError::invalidPacket ? 251 : 252;
}

int code(SSTPTLSError::Kind kind) {
  switch (kind) {
    case SSTPTLSError::invalidConfiguration:
      return 244;
    case SSTPTLSError::closed:
      return 240;
    case SSTPTLSError::timeout:
      return 243;
    case SSTPTLSError::connectionFailed:
      return 242;
    case SSTPTLSError::missingCertificate:
      return 245;
    case SSTPTLSError::backpressure:
      return 241;
  }
  return 219;
}

int code(SSTPHTTPSError::Kind kind) {
  switch (kind) {
    case SSTPHTTPSError::invalidHost:
      return 260;
    case SSTPHTTPSError::invalidResponse:
      return 261;
    case SSTPHTTPSError::limitExceeded:
      return 262;
    case SSTPHTTPSError::closed:
      return 263;
  }
  return 219;
}

int code(SSTPAdmissionError::Kind kind) {
  switch (kind) {
    case SSTPAdmissionError::unsupportedNode:
      return 270;
    case SSTPAdmissionError::invalidMaterial:
      return 271;
    case SSTPAdmissionError::unavailable:
      return 272;
    case SSTPAdmissionError::expired:
      return 273;
    case SSTPAdmissionError::alreadyConsumed:
      return 274;
  }
  return 219;
}

int code(SSTPStartOptionsError::Kind kind) {
  switch (kind) {
    case SSTPStartOptionsError::missingPayload:
      return 291;
    case SSTPStartOptionsError::invalidEnvelope:
      return 292;
    case SSTPStartOptionsError::invalidDeadline:
      return 293;
    case SSTPStartOptionsError::wrongNode:
      return 294;
    case SSTPStartOptionsError::clockDisagreement:
      return 295;
  }
  return 219;
}

}  // namespace

int SSTPFailureCode::classify(std::exception_ptr error) {
  if (!error) return 219;
  try {
    // Rethrowing is the only way to inspect the type held by an exception_ptr. The first matching
    // catch clause decides, so SSTPPPPReceiveFailure is tried before SSTPPPPError, and it supplies
    // its own code instead of a kind.
    std::rethrow_exception(error);
  } catch (const SSTPPPPReceiveFailure& e) {
    return e.code();
  } catch (const SSTPPPPError& e) {
    return code(e.kind());
  } catch (const SSTPSessionError& e) {
    return code(e.kind());
  } catch (const SSTPFramingError& e) {
    return code(e.kind());
  } catch (const SSTPTLSError& e) {
    return code(e.kind());
  } catch (const SSTPHTTPSError& e) {
    return code(e.kind());
  } catch (const SSTPAdmissionError& e) {
    return code(e.kind());
  } catch (const SSTPStartExpiry& e) {
    // The code grows with the lateness: a start 5 seconds overdue gives 8005.
    return 8000 + e.overdueSeconds();
  } catch (const SSTPStartOptionsError& e) {
    return code(e.kind());
  } catch (...) {
  }
  // Reached only for an exception that none of the clauses above named. A task cancellation still
  // gets its own 256 instead of the catch-all 219.
  return isCancellation(error) ? 256 : 219;
}

}  // namespace tesk
