// Start options that reached the tunnel side after their deadline, and by how much.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace tesk {

// `overdueSeconds` is the whole seconds (rounded toward zero) between the deadline and the
// moment the options were read, held within 0...999; the runtime reports 8000 plus it.
class SSTPStartExpiry final : public std::exception {
 public:
  // Values outside 0...999 are brought to the nearer end.
  explicit SSTPStartExpiry(int overdueSeconds);

  int overdueSeconds() const noexcept { return overdueSeconds_; }
  // "SSTPStartExpiry(overdueSeconds: 12)".
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const SSTPStartExpiry& a, const SSTPStartExpiry& b) noexcept {
    return a.overdueSeconds_ == b.overdueSeconds_;
  }
  friend std::ostream& operator<<(std::ostream& os, const SSTPStartExpiry& expiry);
  friend void PrintTo(const SSTPStartExpiry& expiry, std::ostream* os) { *os << expiry; }

 private:
  int overdueSeconds_;
  std::string text_;
};

}  // namespace tesk
