/*
 * Turns any captured exception into a short, comparable string. It rethrows the exception and
 * matches the known failure types in turn, each with its own format. Anything else falls back to
 * what() or "unknown".
 */
#include "Testing/ErrorDescription.hpp"

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVAllocationFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/PlatformError.hpp"

namespace tesk::testing {

std::string describeError(std::exception_ptr error) {
  if (!error) return "none";
  // Checked before rethrowing, so a cancellation is named "Cancellation" whatever type carries it.
  if (isCancellation(error)) return "Cancellation";
  try {
    std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    std::string text = std::string("OVFailure.") + OVFailure::name(failure.kind());
    // Only kinds that carry a code get it appended, e.g. "OVFailure.<kind>(42)".
    if (OVFailure::hasCode(failure.kind())) text += "(" + std::to_string(failure.code()) + ")";
    return text;
  } catch (const MemberFailure& failure) {
    return std::string("MemberFailure.") + MemberFailure::name(failure.kind());
  } catch (const VaultFailure& failure) {
    return std::string("VaultFailure.") + VaultFailure::name(failure.kind());
  } catch (const ServiceFailure& failure) {
    return std::string("ServiceFailure.") + ServiceFailure::name(failure.kind());
  } catch (const OVAllocationFailure& failure) {
    std::string text =
        std::string("OVAllocationFailure.") + OVAllocationFailure::name(failure.kind());
    // Only a throttled failure shows its seconds.
    if (failure.kind() == OVAllocationFailure::Kind::throttled) {
      text += "(" + std::to_string(failure.seconds()) + ")";
    }
    return text;
  } catch (const OVAdmissionHTTPError& refusal) {
    // E.g. status 503 that permits a retry gives "OVAdmissionHTTPError(503, retry)".
    return "OVAdmissionHTTPError(" + std::to_string(refusal.status()) + ", " +
           (refusal.permitsRetry() ? "retry" : "final") + ")";
  } catch (const PlatformError& failure) {
    return "PlatformError(" + failure.domain() + " " + std::to_string(failure.code()) + ")";
  } catch (const platform::HttpError& failure) {
    return std::string("HttpError.") + platform::HttpError::name(failure.kind());
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  } catch (...) {
    // Reached for thrown values that do not derive from std::exception.
    return "other: unknown";
  }
}

}  // namespace tesk::testing
