/*
 * Sends one traffic request to the tunnel service and waits for whichever comes first: the reply,
 * a send failure or a 1.5 s timer. All three settle one shared OneShot, and the snapshot is then
 * decoded for the same attempt.
 */
#include "TeskCore/openvpn/OVLocalTrafficRequest.hpp"

#include <asio/post.hpp>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace {
constexpr double kReplyLimit = 1.5;
}

Async<std::optional<OVTrafficSnapshot>> OVLocalTrafficRequest::fetch(Executor executor,
                                                                     Clock& clock,
                                                                     OVProviderMessageSender send,
                                                                     std::string attemptID) {
  if (co_await isCancelled()) co_return std::nullopt;
  const auto request = OVTrafficSnapshot::request(attemptID);
  // request() gives none for an identifier that is no UUID; that, or a null sender, ends the call
  // before any timer starts.
  if (!request || !send) co_return std::nullopt;

  OneShot<std::optional<std::string>> reply;
  // Not cancelled when the answer comes first: it just finds the reply already settled.
  Clock* timerClock = &clock;
  // The timer resumes with none even when its sleep throws, e.g. on cancellation, so the wait
  // always ends.
  spawn(executor, [timerClock, reply]() -> Async<void> {
    try {
      co_await timerClock->sleep(kReplyLimit);
    } catch (...) {
    }
    reply.resume(std::nullopt);
  });
  // The reply may come from any thread; posting to `executor` makes its resume run on the
  // executor, where the timer also resumes.
  const bool sent = send(*request, [executor, reply](std::optional<std::string> data) {
    asio::post(executor,
               [reply, data = std::move(data)]() mutable { reply.resume(std::move(data)); });
  });
  if (!sent) reply.resume(std::nullopt);

  const std::optional<std::string> data = co_await reply.wait();
  // Checked again after the wait, so a cancel during the 1.5 s discards even a good answer.
  const bool cancelled = co_await isCancelled();
  if (cancelled || !data) co_return std::nullopt;
  co_return OVTrafficSnapshot::decode(*data, attemptID);
}

}  // namespace tesk
