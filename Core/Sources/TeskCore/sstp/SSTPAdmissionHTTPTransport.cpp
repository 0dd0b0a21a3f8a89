#include "TeskCore/sstp/SSTPAdmissionHTTPTransport.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/support/Cancellation.hpp"
#include "TeskCore/support/Log.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskPlatform/secrets/SecretBytes.hpp"

namespace tesk {

namespace {

const Log& transportLog() {
  static const Log log("", "tunnel-lifecycle");
  return log;
}

[[noreturn]] void invalidResponse() {
  throw MemberFailure(MemberFailure::Kind::invalidResponse);
}

// Wipes the request body on every way out of post(), thrown or returned.
class BodyWiper {
 public:
  explicit BodyWiper(std::string& body) : body_(body) {}
  ~BodyWiper() { platform::wipeString(body_); }
  BodyWiper(const BodyWiper&) = delete;
  BodyWiper& operator=(const BodyWiper&) = delete;

 private:
  std::string& body_;
};

}  // namespace

SSTPAdmissionHTTPTransport::SSTPAdmissionHTTPTransport(std::string baseURL,
                                                       std::shared_ptr<platform::HttpClient> client)
    : baseURL_(std::move(baseURL)),
      client_(client ? std::move(client) : platform::CurlHttpClient::shared()) {}

Async<MemberHTTPReply> SSTPAdmissionHTTPTransport::post(std::string requestPath, std::string body) {
  const BodyWiper wiper(body);
  if (requestPath != path || body.empty() || body.size() > maximumBodyBytes) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  co_await checkCancellation();

  platform::HttpRequest request;
  request.method = "POST";
  request.url = baseURL_ + std::string(path);
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json"}};
  request.body = std::move(body);
  request.idleTimeout = std::chrono::milliseconds(static_cast<long>(idleSeconds * 1000));
  request.totalTimeout = std::chrono::milliseconds(static_cast<long>(totalSeconds * 1000));
  request.maxReplyBytes = maximumReplyBytes;
  // Runs on the client's thread; a throw here ends the transfer and is the request's failure.
  request.onHead = [](const platform::HttpResponseHead& head) {
    if (head.status >= 300 && head.status <= 399) invalidResponse();
    if (auto announced = head.contentLength(); announced && *announced > maximumReplyBytes) {
      invalidResponse();
    }
    return platform::HttpHeadDecision::receiveBody();
  };

  auto client = client_;
  std::optional<platform::HttpResponse> response;
  std::exception_ptr failure;
  try {
    response = co_await client->send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::HttpError& error) {
      transportLog().notice("POST ", path, " failed: ", error.what());
      if (error.kind() == platform::HttpError::Kind::dataLengthExceedsMaximum) invalidResponse();
      throw;
    } catch (const MemberFailure& refusal) {
      transportLog().notice("POST ", path, " refused: ", refusal);
      throw;
    }
  }
  co_await checkCancellation();

  MemberHTTPReply reply;
  reply.status = response->head.status;
  reply.data = std::move(response->body);
  transportLog().debug("POST ", path, " -> ", reply);
  co_return reply;
}

}  // namespace tesk
