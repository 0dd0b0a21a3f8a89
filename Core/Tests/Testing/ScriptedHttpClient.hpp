// An HttpClient that answers from a script, for unit tests that need no network.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskPlatform/http/HttpClient.hpp"

namespace tesk::testing {

// Keeps the real client's contract where callers depend on it: checks the caller's cancellation
// first, runs the head callback (its exception is the failure, its decision ends the transfer or
// changes the body limit), refuses an announced or actual body over the limit with
// HttpError(dataLengthExceedsMaximum). Replies are used in the order queued; with none queued a
// request fails with HttpError(cannotConnectToHost). Completes without suspending.
class ScriptedHttpClient final : public platform::HttpClient {
 public:
  struct Reply {
    platform::HttpResponseHead head;  // an empty url is replaced by the request's
    std::string body;
    std::exception_ptr failure;  // thrown instead of replying (after recording)
    // Runs once the reply is made; the client then yields once before returning it.
    std::function<void()> afterReply;
  };

  // A reply with `status`, "Content-Type: application/json" and `body`.
  static Reply json(long status, std::string body);

  void enqueue(Reply reply);
  // Every request sent, in order.
  std::vector<platform::HttpRequest> requests() const;

  Async<platform::HttpResponse> send(platform::HttpRequest request) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Reply> replies_;
  std::vector<platform::HttpRequest> requests_;
};

}  // namespace tesk::testing
