/*
 * Sends the single admission POST through a platform HTTP client. Input limits are checked before
 * anything is sent, and time-outs and a reply cap are set on the request. A head callback refuses
 * redirects and over-long announced bodies before any body is read. The reply is returned as
 * status plus body; the status is not judged here.
 */
#include "TeskCore/sstp/SSTPAdmissionHTTPTransport.hpp"

#include <chrono>
#include <utility>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/sstp/SSTPScopedWipe.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

namespace {

const Log& transportLog() {
  static const Log log("", "tunnel-lifecycle");
  return log;
}

[[noreturn]] void invalidResponse() {
  throw MemberFailure(MemberFailure::Kind::invalidResponse);
}

}  // namespace

SSTPAdmissionHTTPTransport::SSTPAdmissionHTTPTransport(std::string baseURL,
                                                       std::shared_ptr<platform::HttpClient> client)
    : baseURL_(std::move(baseURL)),
      client_(client ? std::move(client) : platform::CurlHttpClient::shared()) {}

Async<MemberHTTPReply> SSTPAdmissionHTTPTransport::post(std::string requestPath, std::string body) {
  // Covers the early throws below as well as the normal path.
  const SSTPScopedWipe wiper(body);
  if (requestPath != path || body.empty() || body.size() > maximumBodyBytes) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  co_await checkCancellation();

  platform::HttpRequest request;
  request.url = baseURL_ + std::string(path);
  request.body = std::move(body);
  // 12 s and 20 s become 12000 ms and 20000 ms.
  request.idleTimeout = std::chrono::milliseconds(static_cast<long>(idleSeconds * 1000));
  request.totalTimeout = std::chrono::milliseconds(static_cast<long>(totalSeconds * 1000));
  request.maxReplyBytes = maximumReplyBytes;
  // Runs on the client's thread; a throw here ends the transfer and is the request's failure.
  request.onHead = [](const platform::HttpResponseHead& head) {
    if (head.status >= 300 && head.status <= 399) invalidResponse();
    // Only a declared Content-Length is checked here; a body without one is bounded by
    // maxReplyBytes.
    if (auto announced = head.contentLength(); announced && *announced > maximumReplyBytes) {
      invalidResponse();
    }
    return platform::HttpHeadDecision::receiveBody();
  };
  auto response =
      co_await MemberHTTPTransport::sendJSON(client_, std::move(request), std::string(path));

  MemberHTTPReply reply;
  reply.status = response.head.status;
  reply.data = std::move(response.body);
  transportLog().debug("POST ", path, " -> ", reply);
  co_return reply;
}

}  // namespace tesk
