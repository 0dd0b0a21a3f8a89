// Names a failure by its type and identity, so tests can compare outcomes of any error type.
#pragma once

#include <exception>
#include <string>

namespace tesk::testing {

// "none" for no error; "OVFailure.<kind>[(code)]", "Cancellation", "PlatformError(<domain>
// <code>)", "HttpError.<kind>", "OVAdmissionHTTPError(<status>, retry|final)"; otherwise
// "other: " + what().
std::string describeError(std::exception_ptr error);

}  // namespace tesk::testing
