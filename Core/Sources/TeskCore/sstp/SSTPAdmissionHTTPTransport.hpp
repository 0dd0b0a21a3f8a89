// The HTTPS transport of the one SSTP admission request, "sstp-connect".
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/MemberTransport.hpp"

namespace tesk {

namespace platform {
class HttpClient;
}

// Posts to `baseURL` + "sstp-connect" with exactly the headers "Content-Type:
// application/json; charset=utf-8" and "Accept: application/json", idle time-out 12 s and
// total 20 s, on a fresh connection (the HTTPS client keeps no cookies, cache or credentials)
// and never following a redirect. The body carries the member's password: this transport wipes
// its own copy once the request is over and never logs it.
//
// Failures of post():
// - MemberFailure(invalidInput), nothing sent: a path other than "sstp-connect", a body that is
//   empty or over 8192 bytes;
// - MemberFailure(invalidResponse): a 3xx reply (a redirect is the final answer, never
//   followed), an announced or received body over 8192 bytes;
// - CancellationError: the caller was cancelled before, during or right after the request;
// - every other transport error unchanged (platform::HttpError).
// The reply carries the status and the body, never a retry delay.
class SSTPAdmissionHTTPTransport final : public MemberTransport {
 public:
  static constexpr std::string_view path = "sstp-connect";
  static constexpr std::size_t maximumBodyBytes = 8192;
  static constexpr std::size_t maximumReplyBytes = 8192;
  static constexpr double idleSeconds = 12;
  static constexpr double totalSeconds = 20;

  // `baseURL` is an https URL ending with "/"; without a client the process's shared HTTPS
  // client with the system trust store is used. Tests pass their own server and client.
  explicit SSTPAdmissionHTTPTransport(std::string baseURL = MemberHTTPTransport::productBaseURL(),
                                      std::shared_ptr<platform::HttpClient> client = nullptr);

  // The time-out form of MemberTransport ignores its argument: this request has its own.
  using MemberTransport::post;
  Async<MemberHTTPReply> post(std::string path, std::string body) override;

  const std::string& baseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace tesk
