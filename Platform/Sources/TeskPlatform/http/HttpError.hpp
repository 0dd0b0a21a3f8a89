// A failed HTTPS transfer, classified by the URL error kinds the membership code reacts to.
#pragma once

#include <exception>
#include <iosfwd>
#include <string>

namespace tesk::platform {

// Technical: never shown to the user, and its description never holds a body or a header value.
class HttpError : public std::exception {
 public:
  enum class Kind {
    cancelled,                 // the client was torn down with the transfer outstanding
    timedOut,                  // idle or total time-out
    cannotFindHost,            // name resolution failed
    cannotConnectToHost,       // refused or unreachable host
    networkConnectionLost,     // the connection broke after it was made
    notConnectedToInternet,    // no route to the network at all
    secureConnectionFailed,    // TLS: handshake failed, untrusted certificate, wrong host name
    badServerResponse,         // not a well-formed HTTP reply
    dataLengthExceedsMaximum,  // reply body over the request's byte limit
    badURL,                    // the URL cannot be parsed
    unsupportedURL,            // not an https URL
    unknown,
  };

  HttpError(Kind kind, std::string detail);

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return description_.c_str(); }

  static const char* name(Kind kind) noexcept;

  friend bool operator==(const HttpError& a, const HttpError& b) noexcept {
    return a.kind_ == b.kind_;
  }
  friend std::ostream& operator<<(std::ostream& os, const HttpError& error);
  friend void PrintTo(const HttpError& error, std::ostream* os) { *os << error; }

 private:
  Kind kind_;
  std::string detail_;
  std::string description_;
};

}  // namespace tesk::platform
