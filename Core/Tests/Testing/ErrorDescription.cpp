#include "Testing/ErrorDescription.hpp"

#include "TeskCore/openvpn/OVAdmissionHTTPError.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/support/Cancellation.hpp"
#include "TeskCore/support/PlatformError.hpp"
#include "TeskPlatform/http/HttpError.hpp"

namespace tesk::testing {

std::string describeError(std::exception_ptr error) {
  if (!error) return "none";
  if (isCancellation(error)) return "Cancellation";
  try {
    std::rethrow_exception(error);
  } catch (const OVFailure& failure) {
    std::string text = std::string("OVFailure.") + OVFailure::name(failure.kind());
    if (OVFailure::hasCode(failure.kind())) text += "(" + std::to_string(failure.code()) + ")";
    return text;
  } catch (const OVAdmissionHTTPError& refusal) {
    return "OVAdmissionHTTPError(" + std::to_string(refusal.status()) + ", " +
           (refusal.permitsRetry() ? "retry" : "final") + ")";
  } catch (const PlatformError& failure) {
    return "PlatformError(" + failure.domain() + " " + std::to_string(failure.code()) + ")";
  } catch (const platform::HttpError& failure) {
    return std::string("HttpError.") + platform::HttpError::name(failure.kind());
  } catch (const std::exception& other) {
    return std::string("other: ") + other.what();
  } catch (...) {
    return "other";
  }
}

}  // namespace tesk::testing
