/*
 * Builds the error's description once, at construction, from every link of the cause chain;
 * equality walks the chain, comparing domain, code and attempt ID at each link.
 */
#include "TeskSupport/PlatformError.hpp"

#include <ostream>
#include <utility>

namespace tesk {

PlatformError::PlatformError(std::string domain, std::int64_t code,
                             std::optional<std::string> attemptID,
                             std::optional<PlatformError> underlying)
    : domain_(std::move(domain)), code_(code), attemptID_(std::move(attemptID)) {
  if (underlying) underlying_ = std::make_shared<const PlatformError>(std::move(*underlying));
  description_ = domain_ + " " + std::to_string(code_);
  // Domain "net" with code 5 over a cause reading "io 2" gives "net 5 <- io 2".
  if (underlying_) description_ += " <- " + underlying_->description_;
}

bool operator==(const PlatformError& a, const PlatformError& b) {
  if (a.domain_ != b.domain_ || a.code_ != b.code_ || a.attemptID_ != b.attemptID_) return false;
  // A link with a cause equals only a link that also has one.
  if (!a.underlying_ || !b.underlying_) return !a.underlying_ && !b.underlying_;
  return *a.underlying_ == *b.underlying_;
}

std::ostream& operator<<(std::ostream& os, const PlatformError& error) {
  return os << "PlatformError(" << error.description_ << ")";
}

}  // namespace tesk
