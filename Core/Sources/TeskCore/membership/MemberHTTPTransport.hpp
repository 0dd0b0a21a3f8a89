// The HTTPS transport of every membership API request: eight fixed paths and their limits.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskPlatform/http/HttpClient.hpp"

namespace tesk {

// Posts JSON to `baseURL` + path with headers "Content-Type: application/json; charset=utf-8"
// and "Accept: application/json" only, on a fresh connection per request (no cookies, cache or
// credentials), never following a redirect. Per path it bounds the request body, the reply body
// and the time-outs, and for "tcp-connect" and "server-allocate" it ends the transfer at the head
// for the statuses the caller does not read a body for ("early replies": status and empty data).
//
// Failures of post():
// - MemberFailure(invalidInput), nothing sent: time-out not finite or not above zero, a path
//   outside the table (compared whole: no slash, no query), a body over the path's bound;
// - MemberFailure(invalidResponse): a 3xx reply (a refused redirect), a reply for another URL,
//   an announced or received body over the path's bound, a "server-directory" 200 reply that
//   does not declare JSON, a transfer that ended without a head, and a transport error after a
//   non-200 head on "tcp-connect" or "server-allocate";
// - CancellationError: the caller was cancelled before, during or right after the request;
// - every other transport error unchanged (platform::HttpError: time-out, host not found,
//   cannot connect, connection lost, TLS).
class MemberHTTPTransport final : public MemberTransport {
 public:
  // `baseURL` is an https URL ending with "/". Without a client the process's shared HTTPS
  // client with the system trust store is used; tests pass one that trusts their own server.
  explicit MemberHTTPTransport(std::string baseURL = productBaseURL(),
                               std::shared_ptr<platform::HttpClient> client = nullptr);

  // The membership API base URL this build was configured with.
  static std::string productBaseURL();

  // Time-out 2 s for "server-allocate", 10 s for every other path.
  Async<MemberHTTPReply> post(std::string path, std::string body) override;
  // "server-allocate" runs with idle and total time-outs of the smaller of `timeout` and 2 s;
  // every other path with its table's time-outs (the argument is only checked).
  Async<MemberHTTPReply> post(std::string path, std::string body, double timeout) override;

  // One row of the path table.
  struct PathRule {
    std::string_view path;
    std::size_t maxRequestBytes;
    std::size_t maxReplyBytes;
    double idleSeconds;  // for "server-allocate": the cap on the caller's time-out
    double totalSeconds;
  };
  // The row for `path`, or null when the path is not one of the eight.
  static const PathRule* ruleFor(std::string_view path);

  const std::string& baseURL() const { return baseURL_; }

  // Sends `request` on `client` as a JSON POST (sets method and the two headers; the caller sets
  // URL, body, time-outs, reply bound and head callback), logging a failure under `path`. An
  // over-long reply, or a transport error after which `invalidAfterTransportError` holds,
  // becomes MemberFailure(invalidResponse); other transport errors and a MemberFailure thrown by
  // the head callback pass on. Cancellation is checked again once the reply is in.
  static Async<platform::HttpResponse> sendJSON(
      std::shared_ptr<platform::HttpClient> client, platform::HttpRequest request, std::string path,
      std::function<bool()> invalidAfterTransportError = {});

 private:
  std::string baseURL_;
  std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace tesk
