// The HTTPS client interface: one awaitable request with bounded time, size and trust.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TeskSupport/Executor.hpp"

namespace tesk::platform {

// A reply head as received: the final (non-1xx) status line and its header fields.
struct HttpResponseHead {
  long status = 0;
  // The URL the reply answers. Redirects are never followed, so it is the request URL as the
  // client sent it.
  std::string url;
  // Header fields in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first field named `name` (ASCII case-insensitive), value trimmed of blanks at both ends.
  std::optional<std::string> header(std::string_view name) const;
  // The announced body length ("Content-Length" as plain digits), none when absent or unreadable.
  std::optional<std::size_t> contentLength() const;
};

// What the head callback wants done with the rest of the transfer.
struct HttpHeadDecision {
  // True: end the transfer now; the request completes with the head and an empty body.
  bool finish = false;
  // Replaces the request's `maxReplyBytes` for this reply's body.
  std::optional<std::size_t> bodyLimit;

  static HttpHeadDecision receiveBody() { return {}; }
  static HttpHeadDecision finishNow() { return {true, std::nullopt}; }
};

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // must be https
  // Sent as given, in order; nothing else is added beyond what HTTP itself needs (Host,
  // Content-Length). No cookies, credentials or caching headers are ever added.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST

  // Longest wait for any progress (connecting, sending, receiving) and longest time for the
  // whole transfer. Both must be above zero (else send() throws std::invalid_argument).
  std::chrono::milliseconds idleTimeout{60'000};
  std::chrono::milliseconds totalTimeout{60'000};

  // Largest body accepted, checked against an announced length once the head is accepted and
  // against the bytes as they stream (also without an announced length). A body of exactly this
  // many bytes passes; more fails with HttpError::Kind::dataLengthExceedsMaximum.
  std::size_t maxReplyBytes = 1024 * 1024;

  // Called once with the final reply head, before any body byte is kept, on the client's own
  // thread (it must not block). It may end the transfer early or change the body limit; an
  // exception it throws ends the transfer and becomes the request's failure.
  std::function<HttpHeadDecision(const HttpResponseHead&)> onHead;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
  bool finishedEarly = false;  // the head callback ended the transfer; `body` is empty
};

// Performs requests. A 3xx reply is never followed: it is the final reply.
//
// send(): fails with HttpError for transport failures and refusals, with whatever the head
// callback threw, and with CancellationError when the calling task is cancelled before or while
// the request runs (the transfer is then ended within a fraction of a second). Resumes the caller
// on its own executor.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Async<HttpResponse> send(HttpRequest request) = 0;
};

}  // namespace tesk::platform
