/*
 * An HTTPS-only client that runs every request on one background thread driving a curl multi
 * handle. send checks the request, wraps it in a shared Transfer and hands it to the Worker
 * through a mutex-guarded pending list, waking curl's poll. Each loop of the worker starts pending
 * transfers, applies queued cancellations, performs I/O, reads finished transfers, ends idle ones,
 * then sleeps until the nearest idle deadline, curl timer or wake-up. The header, body and
 * progress callbacks fill the Transfer on that thread. finish removes it from curl and runs its
 * completion at most once, which posts the result to the awaiting coroutine's executor.
 */
#include "TeskPlatform/http/CurlHttpClient.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "TeskPlatform/http/HttpError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Completion = std::function<void(std::exception_ptr, HttpResponse)>;

// The longest the worker sleeps when nothing is due; wake-ups come earlier for new work,
// cancellations, curl's own timers and idle deadlines.
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

// curl_global_init must run before any handle is made; call_once runs it a single time per process
// even when several Workers are built at once.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithHTTPS(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != scheme[i]) return false;
  }
  return true;
}

// A connect failure is split by the OS errno: ENETUNREACH or ENETDOWN means no network at all, and
// anything else means the host could not be reached. Codes not listed become unknown.
HttpError::Kind kindFor(CURLcode code, long osErrno) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN)
        return HttpError::Kind::notConnectedToInternet;
      return HttpError::Kind::cannotConnectToHost;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return HttpError::Kind::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpError::Kind::secureConnectionFailed;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::Kind::badServerResponse;
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::unsupportedURL;
    default:
      return HttpError::Kind::unknown;
  }
}

// One request from hand-over to completion. Every field but `cancelQueued` is touched only on the
// worker thread once the transfer was handed over.
struct Transfer {
  HttpRequest request;
  Completion complete;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  // CURLOPT_ERRORBUFFER points into this array, so it must stay put while the easy handle lives.
  // The heap-held Transfer keeps it in place.
  char errorBuffer[CURL_ERROR_SIZE] = {};

  HttpResponseHead head;
  std::vector<std::pair<std::string, std::string>> headerLines;
  bool headDone = false;
  bool finishedEarly = false;
  // Set from request.maxReplyBytes in start and replaced by the onHead decision's bodyLimit when
  // one is given.
  std::size_t limit = 0;
  std::string body;
  std::exception_ptr failure;  // set by a callback that ended the transfer
  bool completed = false;

  // Moved forward by every callback that sees traffic; idleDeadline adds request.idleTimeout to
  // it.
  SteadyClock::time_point lastActivity;
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;

  ~Transfer() {
    if (headerList) curl_slist_free_all(headerList);
    if (easy) curl_easy_cleanup(easy);
  }

  SteadyClock::time_point idleDeadline() const { return lastActivity + request.idleTimeout; }
};

// Strips any run of trailing CR and LF, e.g. "Host: a\r\n" becomes "Host: a".
std::string_view stripLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The head is complete: ask the request's callback what to do. Returns false to end the transfer
// (early finish or refusal).
bool acceptHead(Transfer& t) {
  // Status and effective URL are read only once the blank line ends the head, when curl knows the
  // final reply.
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  const char* effective = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
  t.head.status = status;
  t.head.url = effective ? effective : "";
  // The moved-from vector is cleared so it is in a known empty state.
  t.head.headers = std::move(t.headerLines);
  t.headerLines.clear();
  t.headDone = true;
  HttpHeadDecision decision;
  // Exceptions from onHead are kept in failure rather than thrown through curl's C callback;
  // completeFromCurl delivers them later.
  if (t.request.onHead) {
    try {
      decision = t.request.onHead(t.head);
    } catch (...) {
      t.failure = std::current_exception();
      return false;
    }
  }
  // Returning false makes the header callback return 0, so curl aborts. completeFromCurl then
  // treats finishedEarly as success without a body.
  if (decision.finish) {
    t.finishedEarly = true;
    return false;
  }
  if (decision.bodyLimit) t.limit = *decision.bodyLimit;
  // A Content-Length over the limit fails before any body arrives, e.g. limit 1000 and
  // Content-Length 5000.
  if (auto announced = t.head.contentLength(); announced && *announced > t.limit) {
    t.failure = std::make_exception_ptr(
        HttpError(HttpError::Kind::dataLengthExceedsMaximum, "announced body over the limit"));
    return false;
  }
  return true;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.lastActivity = SteadyClock::now();
  // Once the head is accepted, later header lines (trailers) are ignored.
  if (t.headDone) return length;  // trailers
  const std::string_view line = stripLineEnd(std::string_view(data, length));
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim 1xx heads are dropped, e.g. a 100 reply before the 200 head.
    if (status >= 100 && status < 200) {  // an interim reply; the real head follows
      t.headerLines.clear();
      return length;
    }
    // Returning anything but length tells curl to abort the transfer.
    return acceptHead(t) ? length : 0;
  }
  if (line.rfind("HTTP/", 0) == 0) {  // a status line starts a new head
    t.headerLines.clear();
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    // The value keeps the space after the colon. Lines without a colon are dropped.
    t.headerLines.emplace_back(std::string(line.substr(0, colon)),
                               std::string(line.substr(colon + 1)));
  }
  return length;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  t.lastActivity = SteadyClock::now();
  // After a failure or an early finish, any further body data aborts the transfer.
  if (t.failure || t.finishedEarly) return CURL_WRITEFUNC_ERROR;
  // Written so nothing wraps: limit - length is computed only when length <= limit. E.g. limit
  // 100, body 90, chunk 20: 90 > 80, so the body is over the limit.
  if (length > t.limit || t.body.size() > t.limit - length) {
    t.failure = std::make_exception_ptr(
        HttpError(HttpError::Kind::dataLengthExceedsMaximum, "body over the limit"));
    return CURL_WRITEFUNC_ERROR;
  }
  t.body.append(data, length);
  return length;
}

// Only a change in byte counts counts as activity, so the periodic calls curl makes during a stall
// do not push the idle deadline back.
int onProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
  auto& t = *static_cast<Transfer*>(user);
  if (downNow != t.lastDown || upNow != t.lastUp) {
    t.lastDown = downNow;
    t.lastUp = upNow;
    t.lastActivity = SteadyClock::now();
  }
  return 0;
}

}  // namespace

class CurlHttpClient::Worker : public std::enable_shared_from_this<Worker> {
 public:
  explicit Worker(Options options) : options_(std::move(options)) {
    initCurlOnce();
    multi_ = curl_multi_init();
    // The thread starts last, after multi_ exists, because run uses it at once.
    thread_ = std::thread([this] { run(); });
  }

  ~Worker() {
    stop();
    // stop has joined the thread, so multi_ is no longer in use when it is cleaned up.
    curl_multi_cleanup(multi_);
  }

  // Hands a transfer to the worker; completes it at once with HttpError(cancelled) after stop().
  void add(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      // After stop, nothing is queued. The completion runs below, outside the lock, so it never
      // runs under mutex_.
      if (!stopping_) {
        pending_.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->complete(
          std::make_exception_ptr(HttpError(HttpError::Kind::cancelled, "client shut down")), {});
      return;
    }
    // Interrupts curl_multi_poll so the new transfer starts without waiting out the poll.
    curl_multi_wakeup(multi_);
  }

  // Ends the transfer with CancellationError unless it has already completed. Any thread.
  void cancel(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      // Queued even if the transfer has already completed; the worker skips completed ones.
      cancels_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      // Repeated calls return here. The client's destructor and the Worker's destructor both call
      // stop.
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "tesk.https");
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::shared_ptr<Transfer>> cancels;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        // Whole batches are taken under the lock, and all curl work happens without it.
        adds.swap(pending_);
        cancels.swap(cancels_);
        stopping = stopping_;
      }
      // Adds run before cancels, so a transfer added and cancelled in the same batch is started
      // and then ended.
      for (auto& t : adds) start(t);
      for (auto& t : cancels) {
        if (!t->completed) finish(*t, std::make_exception_ptr(CancellationError()));
      }
      if (stopping) {
        // A copy, because finish erases entries from active_ while the loop goes through it.
        auto remaining = active_;
        for (auto& [easy, t] : remaining) {
          finish(*t, std::make_exception_ptr(
                         HttpError(HttpError::Kind::cancelled, "client shut down")));
        }
        return;
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      // Drains every finished message. Handles no longer in active_ (already finished) are
      // skipped.
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = active_.find(message->easy_handle);
        if (found == active_.end()) continue;
        // The copied shared_ptr keeps the Transfer alive while finish erases its map entry.
        auto t = found->second;
        completeFromCurl(*t, message->data.result);
      }

      const auto now = SteadyClock::now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait);
      std::vector<std::shared_ptr<Transfer>> idle;
      for (auto& [easy, t] : active_) {
        if (now >= t->idleDeadline()) {
          idle.push_back(t);
        } else {
          // Rounded up so the poll does not wake just before the deadline and spin, e.g. 2.3 ms
          // left waits 3 ms.
          wait =
              std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(t->idleDeadline() - now));
        }
      }
      for (auto& t : idle) {
        finish(*t, std::make_exception_ptr(HttpError(HttpError::Kind::timedOut, "idle time-out")));
      }
      // After idle time-outs, the loop runs again at once instead of sleeping.
      if (!idle.empty()) continue;

      long curlWait = -1;
      curl_multi_timeout(multi_, &curlWait);
      // curl reports -1 when it has no timer pending.
      if (curlWait >= 0) wait = std::min(wait, std::chrono::milliseconds(curlWait));
      // A zero wait skips the poll so curl_multi_perform runs again right away.
      if (wait.count() > 0) {
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      }
    }
  }

  void start(const std::shared_ptr<Transfer>& shared) {
    Transfer& t = *shared;
    if (t.completed) return;  // cancelled before it was started
    t.easy = curl_easy_init();
    if (!t.easy) {
      finish(t, std::make_exception_ptr(HttpError(HttpError::Kind::unknown, "curl_easy_init")));
      return;
    }
    t.limit = t.request.maxReplyBytes;
    t.lastActivity = SteadyClock::now();
    CURL* e = t.easy;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    // Only https is allowed, both for the request and for any redirect; redirects are not followed
    // at all.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An empty proxy string disables proxy use, including proxies set in the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Each transfer opens a fresh connection and reuses neither connections nor TLS sessions.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.trustAnchorPEM) {
      curl_blob blob{};
      blob.data = const_cast<char*>(options_.trustAnchorPEM->data());
      blob.len = options_.trustAnchorPEM->size();
      // CURL_BLOB_COPY makes curl keep its own copy of the PEM.
      blob.flags = CURL_BLOB_COPY;
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
      // Clearing these keeps the default bundle file and directory from being used beside the
      // supplied anchors.
      curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    // A cap on the whole transfer, separate from the idle time-out that run enforces.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.request.totalTimeout.count()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    // The callbacks get &t, which stays valid because the Transfer is heap-held and kept in
    // active_.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    // Progress reporting must be on for the xferinfo callback to be called.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    // Only "POST" sends a body; any other method is sent as GET. POSTFIELDS points into
    // request.body, which lives as long as the Transfer.
    if (t.request.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t.request.body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    for (const auto& [name, value] : t.request.headers) {
      t.headerList = curl_slist_append(t.headerList, (name + ": " + value).c_str());
    }
    // No "Expect: 100-continue" round trip: the body goes with the request.
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    // If the add fails, the handle never enters active_, so finish only runs the completion.
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
      finish(t, std::make_exception_ptr(HttpError(HttpError::Kind::unknown, "curl_multi_add")));
      return;
    }
    active_.emplace(e, shared);
  }

  void completeFromCurl(Transfer& t, CURLcode code) {
    // A failure set by a callback wins over curl's code, which would only report the abort.
    if (t.failure) return finish(t, t.failure);
    // An early finish ends with curl's abort code, which is ignored here.
    if (t.finishedEarly || code == CURLE_OK) {
      if (!t.headDone) {
        return finish(t, std::make_exception_ptr(
                             HttpError(HttpError::Kind::badServerResponse, "no reply head")));
      }
      HttpResponse response;
      response.head = t.head;
      response.finishedEarly = t.finishedEarly;
      // After an early finish, any partial body is left out.
      if (!t.finishedEarly) response.body = std::move(t.body);
      return finish(t, nullptr, std::move(response));
    }
    long osErrno = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &osErrno);
    std::string detail = curl_easy_strerror(code);
    // The detail is curl's short text for the code, followed by the error buffer in parentheses
    // when it is set.
    if (t.errorBuffer[0] != '\0') detail += std::string(" (") + t.errorBuffer + ")";
    finish(t, std::make_exception_ptr(HttpError(kindFor(code, osErrno), std::move(detail))));
  }

  // Removes the transfer from curl and delivers its one outcome.
  void finish(Transfer& t, std::exception_ptr error, HttpResponse response = {}) {
    // Makes repeated calls no-ops, e.g. a cancel that arrives after curl finished the transfer.
    if (t.completed) return;
    t.completed = true;
    // Erasing the active_ entry could drop the last reference while t is still in use; keep holds
    // it until return.
    std::shared_ptr<Transfer> keep;
    if (t.easy) {
      auto found = active_.find(t.easy);
      if (found != active_.end()) {
        keep = found->second;
        curl_multi_remove_handle(multi_, t.easy);
        active_.erase(found);
      }
    }
    // Moved out first so the completion cannot run twice and its captures are released after the
    // call.
    auto complete = std::move(t.complete);
    complete(std::move(error), std::move(response));
  }

  Options options_;
  CURLM* multi_ = nullptr;
  std::thread thread_;

  std::mutex mutex_;  // guards pending_, cancels_, stopping_
  std::vector<std::shared_ptr<Transfer>> pending_;
  std::vector<std::shared_ptr<Transfer>> cancels_;
  bool stopping_ = false;

  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker thread only
};

// Delegates with default Options.
CurlHttpClient::CurlHttpClient() : CurlHttpClient(Options{}) {}

CurlHttpClient::CurlHttpClient(Options options)
    : worker_(std::make_shared<Worker>(std::move(options))) {}

CurlHttpClient::~CurlHttpClient() {
  // Pending sends hold their own reference to the Worker, so it can outlive the client; stop ends
  // its thread either way.
  worker_->stop();
}

std::shared_ptr<CurlHttpClient> CurlHttpClient::shared() {
  // One process-wide client, created on the first call; a function-local static is initialised
  // once even under concurrent calls.
  static const auto client = std::make_shared<CurlHttpClient>();
  return client;
}

Async<HttpResponse> CurlHttpClient::send(HttpRequest request) {
  // A cancelled task fails here before any request is built.
  co_await checkCancellation();
  if (!startsWithHTTPS(request.url)) {
    throw HttpError(HttpError::Kind::unsupportedURL, "only https URLs are sent");
  }
  if (request.idleTimeout.count() <= 0 || request.totalTimeout.count() <= 0) {
    throw std::invalid_argument("HttpRequest time-outs must be above zero");
  }
  // The coroutine holds its own reference, so the Worker outlives the client while this send is
  // pending.
  auto worker = worker_;
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);

  // Named, not a temporary: g++ 12 mishandles captured temporaries inside co_await.
  auto initiation = [worker, transfer](auto handler) {
    using Handler = decltype(handler);
    // The slot and executor are read before the handler is moved away.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    // std::function needs a copyable callable, so the move-only handler is held through a
    // shared_ptr.
    auto shared = std::make_shared<Handler>(std::move(handler));
    // The slot is only touched on the task's executor: it is assigned here and cleared in the
    // posted completion, and cancellation signals are emitted there too.
    transfer->complete = [shared, executor, slot](std::exception_ptr error,
                                                  HttpResponse response) mutable {
      // The result is posted to the handler's executor, so the handler never runs on the curl
      // thread.
      asio::post(executor, [shared, slot, error = std::move(error),
                            response = std::move(response)]() mutable {
        if (slot.is_connected()) slot.clear();
        (*shared)(std::move(error), std::move(response));
      });
    };
    if (slot.is_connected()) {
      // A weak_ptr, so an assigned slot does not keep the Transfer alive after it has completed.
      std::weak_ptr<Transfer> weak = transfer;
      slot.assign([worker, weak](asio::cancellation_type) {
        if (auto t = weak.lock()) worker->cancel(std::move(t));
      });
    }
    // Handed over last, after the completion and the slot are in place.
    worker->add(transfer);
  };
  // From here the initiation's capture, and then the worker, hold the Transfer.
  transfer.reset();
  // With use_awaitable, a non-null exception_ptr is rethrown in the coroutine; otherwise the
  // response is returned.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, HttpResponse)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace tesk::platform
