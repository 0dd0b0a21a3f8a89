/*
 * Implements the scripted send. It records the request, takes the oldest queued reply, then
 * applies the request's head callback and body limit the way the real client does.
 */
#include "Testing/ScriptedHttpClient.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk::testing {

using platform::HttpError;

// Content-Length is the body's byte count, so send's limit check also sees an announced length.
// Example: body "{}" announces "2".
ScriptedHttpClient::Reply ScriptedHttpClient::json(long status, std::string body) {
  Reply reply;
  reply.head.status = status;
  reply.head.headers = {{"Content-Type", "application/json"},
                        {"Content-Length", std::to_string(body.size())}};
  reply.body = std::move(body);
  return reply;
}

void ScriptedHttpClient::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::vector<platform::HttpRequest> ScriptedHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Async<platform::HttpResponse> ScriptedHttpClient::send(platform::HttpRequest request) {
  // When the cancellation check throws, the request is never recorded in requests().
  co_await checkCancellation();
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      // Replies are consumed first in, first out.
      replies_.erase(replies_.begin());
    }
  }
  // The request is recorded even when no reply was queued.
  if (!reply) throw HttpError(HttpError::Kind::cannotConnectToHost, "nothing scripted");
  if (reply->failure) std::rethrow_exception(reply->failure);

  platform::HttpResponse response;
  response.head = reply->head;
  if (response.head.url.empty()) response.head.url = request.url;
  std::size_t limit = request.maxReplyBytes;
  platform::HttpHeadDecision decision;
  if (request.onHead) decision = request.onHead(response.head);
  if (decision.finish) {
    response.finishedEarly = true;
  } else {
    if (decision.bodyLimit) limit = *decision.bodyLimit;
    auto announced = response.head.contentLength();
    // Either an announced length or the actual body over the limit fails. Example: with a limit of
    // 100, "Content-Length: 150" fails even for a 10-byte body.
    if ((announced && *announced > limit) || reply->body.size() > limit) {
      throw HttpError(HttpError::Kind::dataLengthExceedsMaximum, "body over the limit");
    }
    response.body = std::move(reply->body);
  }
  if (reply->afterReply) {
    reply->afterReply();
    // Let what the callback posted (a cancellation signal) run before the reply is handed back.
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return response;
}

}  // namespace tesk::testing
