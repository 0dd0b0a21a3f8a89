/*
 * Posts membership API requests over HTTPS and turns the result into a MemberHTTPReply. post looks
 * up the path's kPathTable row for its request and reply bounds and timeouts, then builds an
 * HttpRequest. A MemberResponseReader judges the response head on the client's thread: a wrong
 * URL, redirects, announced lengths over the bound and a non-JSON directory are refused, and some
 * refusal statuses finish without a body. sendJSON sets the method and headers, sends, and
 * converts certain transport errors into invalidResponse. post reads the shared reader's fields
 * only after sending completes.
 */
#include "TeskCore/membership/MemberHTTPTransport.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

using platform::HttpHeadDecision;
using platform::HttpResponseHead;

constexpr std::string_view kAllocatePath = "server-allocate";
constexpr std::string_view kConnectPath = "tcp-connect";
constexpr std::string_view kDirectoryPath = "server-directory";
// The largest reply body of a "tcp-connect" reply whose status is not 200.
constexpr std::size_t kConnectRefusalReplyBytes = 4096;

// post refuses a path missing from this table with invalidInput, and MemberResponseReader's
// constructor relies on the path being listed.
constexpr std::array<MemberHTTPTransport::PathRule, 8> kPathTable = {{
    {"device-login", 16384, 1048576, 12, 20},
    {"account-profile", 16384, 1048576, 12, 20},
    {"device-session", 16384, 1048576, 12, 12},
    {"device-logout", 16384, 1048576, 12, 20},
    {"device-revoke-selected", 16384, 1048576, 12, 20},
    {"server-directory", 16384, 262144, 10, 10},
    {"server-allocate", 8192, 16384, 2, 2},
    {"tcp-connect", 8192, 50000, 10, 10},
}};

const Log& transportLog() {
  static const Log log("", "tunnel-lifecycle");
  return log;
}

// Rounded to the nearest millisecond and never below 1: 2.0 gives 2000, and 0.0001 gives 1.
std::chrono::milliseconds milliseconds(double seconds) {
  return std::chrono::milliseconds(std::max<std::int64_t>(1, std::llround(seconds * 1000.0)));
}

// "Retry-After" as a whole decimal integer with an optional sign, in the 64-bit range.
std::optional<std::int64_t> parseRetryAfter(const std::optional<std::string>& text) {
  // "+30" gives 30 and "-9223372036854775808" gives INT64_MIN; "30s", " 30", "+" and values past
  // the 64-bit range give none.
  if (!text || text->empty()) return std::nullopt;
  std::string_view digits = *text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The magnitude is read unsigned so that INT64_MIN, whose magnitude is one past INT64_MAX, can
  // be accepted.
  constexpr auto maxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive + 1) return std::nullopt;
  if (magnitude == maxPositive + 1) return INT64_MIN;
  return -static_cast<std::int64_t>(magnitude);
}

// Horizontal white space: tab and the space separators (not line breaks).
bool isHorizontalSpace(char32_t c) {
  return c == U'\t' || c == U' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trimHorizontalSpace(std::string_view text) {
  auto scalars = utf::scalars(text);
  if (!scalars) return std::string(text);  // not UTF-8: compared as is, and fails
  std::size_t begin = 0;
  std::size_t end = scalars->size();
  while (begin < end && isHorizontalSpace((*scalars)[begin])) ++begin;
  while (end > begin && isHorizontalSpace((*scalars)[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) utf::appendUtf8(out, (*scalars)[i]);
  return out;
}

// The media type is "application/json": lower-cased, split at ";" with empty pieces dropped,
// the first piece trimmed of horizontal space.
bool declaresJSON(const std::optional<std::string>& contentType) {
  if (!contentType) return false;
  const std::string lowered = utf::asciiLowercase(*contentType);
  std::string_view rest = lowered;
  // Empty pieces are skipped, so "; application/json" is accepted. Only the first non-empty piece
  // counts, so "text/plain; application/json" is refused.
  while (!rest.empty()) {
    const auto semicolon = rest.find(';');
    const std::string_view piece = rest.substr(0, semicolon);
    if (!piece.empty()) return trimHorizontalSpace(piece) == "application/json";
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return false;
}

// Reads one reply for one request: judges the head, and keeps what the caller gets back. The
// head callback runs on the HTTPS client's thread; the fields are read only after the request
// has completed.
class MemberResponseReader {
 public:
  MemberResponseReader(std::string_view path, std::string url) : path_(path), url_(std::move(url)) {
    // The path must be in kPathTable; post checks this before it creates a reader.
    limit_ = MemberHTTPTransport::ruleFor(path)->maxReplyBytes;
  }

  std::size_t limit() const { return limit_; }
  const std::optional<std::int64_t>& status() const { return status_; }
  const std::optional<std::int64_t>& retryAfterSeconds() const { return retryAfterSeconds_; }

  // Throws MemberFailure(invalidResponse) to refuse the reply.
  HttpHeadDecision onHead(const HttpResponseHead& head) {
    // The final URL must equal the requested one, so any redirect, even one the client followed,
    // is refused.
    if (head.url != url_) refuse();
    if (head.status >= 300 && head.status <= 399) refuse();
    status_ = head.status;
    retryAfterSeconds_ = parseRetryAfter(head.header("Retry-After"));
    // For server-allocate, any status other than 200, 503 or 429 ends the reply at its head, so
    // the caller gets only the status.
    if (path_ == kAllocatePath && head.status != 200 && head.status != 503 && head.status != 429) {
      return HttpHeadDecision::finishNow();
    }
    if (path_ == kConnectPath) {
      if (head.status == 400 || head.status == 401 || head.status == 403 || head.status == 429) {
        return HttpHeadDecision::finishNow();
      }
      // Any other non-200 tcp-connect reply may still carry a body, but only up to 4096 bytes.
      if (head.status != 200) limit_ = kConnectRefusalReplyBytes;
    }
    // An announced length over the bound is refused before any body is read; a reply with no
    // announced length is left to bodyLimit.
    if (auto announced = head.contentLength(); announced && *announced > limit_) refuse();
    // A 200 directory reply must declare application/json; replies with other statuses are not
    // checked here.
    if (path_ == kDirectoryPath && head.status == 200 && !declaresJSON(head.header("Content-Type")))
      refuse();
    HttpHeadDecision decision;
    decision.bodyLimit = limit_;
    return decision;
  }

 private:
  [[noreturn]] static void refuse() { throw MemberFailure(MemberFailure::Kind::invalidResponse); }

  std::string_view path_;
  std::string url_;
  std::size_t limit_;
  std::optional<std::int64_t> status_;
  std::optional<std::int64_t> retryAfterSeconds_;
};

}  // namespace

MemberHTTPTransport::MemberHTTPTransport(std::string baseURL,
                                         std::shared_ptr<platform::HttpClient> client)
    : baseURL_(std::move(baseURL)),
      client_(client ? std::move(client) : platform::CurlHttpClient::shared()) {}

std::string MemberHTTPTransport::productBaseURL() {
  return TESK_API_BASE_URL;
}

const MemberHTTPTransport::PathRule* MemberHTTPTransport::ruleFor(std::string_view path) {
  for (const auto& rule : kPathTable) {
    if (rule.path == path) return &rule;
  }
  return nullptr;
}

Async<MemberHTTPReply> MemberHTTPTransport::post(std::string path, std::string body) {
  // server-allocate gets 2 seconds, every other path 10.
  const double timeout = path == kAllocatePath ? 2.0 : 10.0;
  co_return co_await post(std::move(path), std::move(body), timeout);
}

Async<MemberHTTPReply> MemberHTTPTransport::post(std::string path, std::string body,
                                                 double timeout) {
  // NaN, infinities, zero and negatives are refused before the path is looked up.
  if (!std::isfinite(timeout) || !(timeout > 0)) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  const PathRule* rule = ruleFor(path);
  if (!rule || body.size() > rule->maxRequestBytes) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  co_await checkCancellation();

  // Only server-allocate uses the timeout argument: its idle limit is the smaller of the argument
  // and the table's value, and its total limit equals that idle limit. Other paths take both
  // limits from the table.
  const double idle =
      path == kAllocatePath ? std::min(timeout, rule->idleSeconds) : rule->idleSeconds;
  const double total = path == kAllocatePath ? idle : rule->totalSeconds;
  // The reader keeps only a string_view of the path, so it gets the table's entry, which lives for
  // the whole program, rather than the local string.
  auto reader = std::make_shared<MemberResponseReader>(rule->path, baseURL_ + path);

  platform::HttpRequest request;
  request.url = baseURL_ + path;
  request.body = std::move(body);
  request.idleTimeout = milliseconds(idle);
  request.totalTimeout = milliseconds(total);
  request.maxReplyBytes = reader->limit();
  request.onHead = [reader](const HttpResponseHead& head) { return reader->onHead(head); };

  // A transport error after a non-200 head of a path that reads refusals is a broken reply.
  const bool readsRefusals = path == kConnectPath || path == kAllocatePath;
  auto afterRefusalHead = [reader, readsRefusals] {
    // Reads status_ as set by the head callback; true only once a non-200 head was seen, so an
    // error before any head keeps its own kind.
    return readsRefusals && reader->status() && *reader->status() != 200;
  };
  auto response = co_await sendJSON(client_, std::move(request), path, afterRefusalHead);

  MemberHTTPReply reply;
  reply.status = response.head.status;
  // A reply that finished at its head keeps its status but has an empty body and no retry delay.
  if (!response.finishedEarly) {
    reply.data = std::move(response.body);
    reply.retryAfterSeconds = reader->retryAfterSeconds();
  }
  // The reply prints without its body, so the log shows only the status, the size and the retry
  // delay.
  transportLog().debug("POST ", path, " -> ", reply);
  co_return reply;
}

Async<platform::HttpResponse> MemberHTTPTransport::sendJSON(
    std::shared_ptr<platform::HttpClient> client, platform::HttpRequest request, std::string path,
    std::function<bool()> invalidAfterTransportError) {
  request.method = "POST";
  // Replaces any headers the caller set.
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Accept", "application/json"}};
  std::optional<platform::HttpResponse> response;
  std::exception_ptr failure;
  // Any failure of send is captured here and rethrown below. There an HttpError may be converted,
  // a MemberFailure from onHead is logged, and other exception types pass through unchanged.
  try {
    response = co_await client->send(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const platform::HttpError& error) {
      const bool invalid = invalidAfterTransportError && invalidAfterTransportError();
      transportLog().notice("POST ", path, " failed: ", error.what());
      // Exceeding the body bound, or any transport error after a non-200 head of tcp-connect or
      // server-allocate, becomes invalidResponse; other HttpErrors propagate as they are.
      if (error.kind() == platform::HttpError::Kind::dataLengthExceedsMaximum || invalid) {
        throw MemberFailure(MemberFailure::Kind::invalidResponse);
      }
      throw;
    } catch (const MemberFailure& refusal) {
      transportLog().notice("POST ", path, " refused: ", refusal);
      throw;
    }
  }
  // A cancellation during the send is reported here, after a successful response, in place of
  // returning that response.
  co_await checkCancellation();
  co_return std::move(*response);
}

}  // namespace tesk
