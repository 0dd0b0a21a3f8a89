/*
 * Implements the notice fetch as one bounded GET. The request carries the time-outs and the byte
 * ceiling, and the head callback rejects any status but 200 before a body is read. An over-size
 * body becomes the same invalidResponse failure. After a last cancellation check the body goes
 * through NoticePage::decode, and login is handed to a PreviewService on the same clock.
 */
#include "TeskCore/membership/OfficialNoticeService.hpp"

#include <string>
#include <utility>

#include "TeskCore/membership/PreviewService.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(8);
constexpr auto kTotalTimeout = std::chrono::seconds(15);

ServiceFailure invalidResponse() {
  return ServiceFailure(ServiceFailure::Kind::invalidResponse);
}

}  // namespace

OfficialNoticeService::OfficialNoticeService(std::string baseURL,
                                             std::shared_ptr<platform::HttpClient> client,
                                             Clock& clock)
    : baseURL_(std::move(baseURL)),
      client_(client ? std::move(client) : platform::CurlHttpClient::shared()),
      clock_(clock) {}

Async<NoticePage> OfficialNoticeService::notices(std::int64_t offset) {
  if (offset < 0) throw invalidResponse();
  platform::HttpRequest request;
  request.method = "GET";
  request.url = baseURL_ + "notices?offset=" + std::to_string(offset);
  request.headers = {{"Accept", "application/json"}};
  request.idleTimeout = kIdleTimeout;
  request.totalTimeout = kTotalTimeout;
  request.maxReplyBytes = NoticePage::maximumBytes;
  request.onHead = [](const platform::HttpResponseHead& head) {
    if (head.status != 200) throw invalidResponse();
    return platform::HttpHeadDecision::receiveBody();
  };
  // A local copy of the shared pointer keeps the client alive for the whole send.
  auto client = client_;
  std::string body;
  bool tooLarge = false;
  try {
    body = (co_await client->send(std::move(request))).body;
  } catch (const platform::HttpError& error) {
    if (error.kind() != platform::HttpError::Kind::dataLengthExceedsMaximum) throw;
    tooLarge = true;
  }
  // Only the over-size error is mapped here; every other HttpError leaves the catch unchanged.
  if (tooLarge) throw invalidResponse();
  co_await checkCancellation();
  co_return NoticePage::decode(body);
}

Async<AccountSession> OfficialNoticeService::login(std::string username, std::string password) {
  PreviewService preview(clock_);
  co_return co_await preview.login(std::move(username), std::move(password));
}

}  // namespace tesk
