// A failure reported by the system layers, as a domain and code with an optional cause chain.
#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace tesk {

// Stands in for the nested platform error chains that cross the two executables: a named
// error domain, a numeric code, the connection attempt it belongs to (when tagged) and the
// error that caused it. Immutable; copies share the cause chain.
class PlatformError : public std::exception {
 public:
  PlatformError(std::string domain, std::int64_t code, std::optional<std::string> attemptID = {},
                std::optional<PlatformError> underlying = {});

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::optional<std::string>& attemptID() const noexcept { return attemptID_; }
  // The cause, or null when there is none.
  const PlatformError* underlying() const noexcept { return underlying_.get(); }

  // "domain code" for each link of the chain, joined by " <- "; technical, not user facing.
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const PlatformError& a, const PlatformError& b);
  friend std::ostream& operator<<(std::ostream& os, const PlatformError& error);

 private:
  std::string domain_;
  std::int64_t code_;
  std::optional<std::string> attemptID_;
  std::shared_ptr<const PlatformError> underlying_;
  std::string description_;
};

}  // namespace tesk
