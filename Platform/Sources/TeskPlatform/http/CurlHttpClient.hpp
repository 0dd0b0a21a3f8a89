// The HttpClient on libcurl's multi interface, driven by a worker thread of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "TeskPlatform/http/HttpClient.hpp"

namespace tesk::platform {

// Every request is ephemeral: a fresh connection that is closed afterwards (no connection or TLS
// session reuse), no cookie engine, no cache, no credentials (.netrc ignored), no proxy from the
// environment, HTTPS only, redirects never followed, and the server's certificate chain and host
// name verified against the system's trust store.
//
// Transfers run on one worker thread per client; their callbacks (including the head callback)
// run there. Results are posted to the awaiting task's executor. Cancelling the awaiting task
// ends its transfer at once: the worker is woken with curl_multi_wakeup, removes the transfer and
// resumes the task with CancellationError.
//
// Destroying the client ends every outstanding request with HttpError(cancelled) and joins the
// worker. Any thread may call send().
class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    // PEM certificates trusted in place of the system's store. Only tests set it, to trust the
    // certificate authority of a server they made; no product path sets it, and nothing turns
    // verification off.
    std::optional<std::string> trustAnchorPEM;
  };

  CurlHttpClient();
  explicit CurlHttpClient(Options options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Async<HttpResponse> send(HttpRequest request) override;

  // The process's client with the system trust store, started on first use.
  static std::shared_ptr<CurlHttpClient> shared();

 private:
  class Worker;
  std::shared_ptr<Worker> worker_;
};

}  // namespace tesk::platform
