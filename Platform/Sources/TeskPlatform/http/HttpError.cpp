/*
 * Builds each HttpError's text once, in the constructor, from "HttpError.", the kind's name and ":
 * detail" when a detail is given, so what() returns the same pointer for the error's lifetime.
 */
#include "TeskPlatform/http/HttpError.hpp"

#include <ostream>
#include <utility>

namespace tesk::platform {

// description_ reads detail_ after it is moved in, which holds only because detail_ is declared
// first. For example, timedOut with "idle" gives "HttpError.timedOut: idle", and with an empty
// detail gives "HttpError.timedOut".
HttpError::HttpError(Kind kind, std::string detail)
    : kind_(kind),
      detail_(std::move(detail)),
      description_(std::string("HttpError.") + name(kind) +
                   (detail_.empty() ? std::string() : ": " + detail_)) {}

const char* HttpError::name(Kind kind) noexcept {
  switch (kind) {
    case Kind::cancelled:
      return "cancelled";
    case Kind::timedOut:
      return "timedOut";
    case Kind::cannotFindHost:
      return "cannotFindHost";
    case Kind::cannotConnectToHost:
      return "cannotConnectToHost";
    case Kind::networkConnectionLost:
      return "networkConnectionLost";
    case Kind::notConnectedToInternet:
      return "notConnectedToInternet";
    case Kind::secureConnectionFailed:
      return "secureConnectionFailed";
    case Kind::badServerResponse:
      return "badServerResponse";
    case Kind::dataLengthExceedsMaximum:
      return "dataLengthExceedsMaximum";
    case Kind::badURL:
      return "badURL";
    case Kind::unsupportedURL:
      return "unsupportedURL";
    case Kind::unknown:
      return "unknown";
  }
  // Reached only by a value outside the listed kinds, such as one cast from an integer.
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, const HttpError& error) {
  return os << error.what();
}

}  // namespace tesk::platform
