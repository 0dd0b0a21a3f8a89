// The shape every user-facing failure family shares: a kind, its Korean message, equality,
// printing.
#pragma once

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "TeskSupport/UserFacingError.hpp"

namespace tesk {

// The payload of a family whose kinds carry nothing beyond themselves.
struct NoFailurePayload {
  friend constexpr bool operator==(NoFailurePayload, NoFailurePayload) noexcept { return true; }
};

// A failure told apart by one kind from a closed list and, for the kinds that carry one, a
// payload (a code, seconds, a device list). `Self` supplies `static constexpr const char*
// typeName` and `static const char* name(Kind)`, the kind's name as written in code; a family
// with a payload also supplies `static void printPayload(std::ostream&, Kind, const Payload&)`,
// what follows that name in printed output. Kinds without a payload hold the payload's default
// value, so two failures are equal exactly when their kinds and payloads are. Prints as
// "<typeName>.<name>" followed by the payload's text, for logs and test output.
template <class Self, class KindT, class Payload = NoFailurePayload>
class UserFacingFailure : public UserFacingError {
 public:
  using Kind = KindT;

  Kind kind() const noexcept { return kind_; }

  friend bool operator==(const Self& a,
                         const Self& b) noexcept(noexcept(std::declval<const Payload&>() ==
                                                          std::declval<const Payload&>())) {
    return a.kind() == b.kind() && a.payload() == b.payload();
  }
  friend std::ostream& operator<<(std::ostream& os, const Self& failure) {
    os << Self::typeName << '.' << Self::name(failure.kind());
    if constexpr (!std::is_same_v<Payload, NoFailurePayload>) {
      Self::printPayload(os, failure.kind(), failure.payload());
    }
    return os;
  }
  friend void PrintTo(const Self& failure, std::ostream* os) { *os << failure; }

 protected:
  // `message` is the Korean text of this kind (and payload), shown unchanged.
  UserFacingFailure(Kind kind, std::string message, Payload payload = {})
      : UserFacingError(std::move(message)), kind_(kind), payload_(std::move(payload)) {}

  const Payload& payload() const noexcept { return payload_; }

 private:
  Kind kind_;
  [[no_unique_address]] Payload payload_;
};

}  // namespace tesk
