// The end of a configured PPP link by a frame it cannot take, with that frame's failure code.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace tesk {

// Thrown when a frame breaks the link after IPCP finished. The code names the frame: LCP 300,
// IPCP 400, CCP 500, IPv6CP 600 plus the control code; 701 an IPv4 frame; 799 anything else or a
// frame that does not decode. The runtime reports the code unchanged as its termination code.
class SSTPPPPReceiveFailure final : public std::exception {
 public:
  explicit SSTPPPPReceiveFailure(int code);

  int code() const noexcept { return code_; }
  // "SSTPPPPReceiveFailure(code: 301)".
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const SSTPPPPReceiveFailure& a, const SSTPPPPReceiveFailure& b) noexcept {
    return a.code_ == b.code_;
  }
  friend std::ostream& operator<<(std::ostream& os, const SSTPPPPReceiveFailure& failure);
  friend void PrintTo(const SSTPPPPReceiveFailure& failure, std::ostream* os) { *os << failure; }

 private:
  int code_;
  std::string text_;
};

}  // namespace tesk
