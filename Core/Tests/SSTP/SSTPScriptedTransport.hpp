// A transport for SSTP tests: the test feeds events and reads what was sent. One io_context.
#pragma once

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskCore/sstp/SSTPTLSEvent.hpp"

namespace tesk::testing {

// Events pushed by the test queue until a reader waits, and each one is handed over on the
// executor. Only the first stream from events() is live; any later stream throws closed on read.
class SSTPScriptedTransport final : public SSTPTransport,
                                    public std::enable_shared_from_this<SSTPScriptedTransport> {
 public:
  explicit SSTPScriptedTransport(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void push(SSTPTLSEvent event) { offer(Item{std::move(event), nullptr, false}); }
  void pushBytes(sstp::Bytes bytes) { push(SSTPTLSEvent::bytes(std::move(bytes))); }
  void pushReady(sstp::Bytes certificate = {0x30, 0x03, 0x02, 0x01, 0x05}) {
    push(SSTPTLSEvent::ready(std::move(certificate)));
  }
  // The server closed: the stream ends normally.
  void closeNormally() { offer(Item{std::nullopt, nullptr, true}); }
  void fail(std::exception_ptr error) { offer(Item{std::nullopt, error, true}); }

  std::unique_ptr<SSTPTLSEventStream> events() override {
    ++eventsCalls;
    // eventsCalls == 1 only on the first call, so only that stream is live.
    return std::make_unique<Stream>(shared_from_this(), eventsCalls == 1);
  }
  Async<void> send(sstp::Bytes bytes) override {
    if (cancelled) throw SSTPTLSError(SSTPTLSError::closed);
    if (failSends) throw SSTPTLSError(SSTPTLSError::connectionFailed);
    sent.push_back(std::move(bytes));
    co_return;
  }
  void consumedBytes() override { ++consumed; }
  // Repeated cancels do nothing; the first queues a closed error, which ends the stream.
  void cancel() override {
    if (cancelled) return;
    cancelled = true;
    fail(std::make_exception_ptr(SSTPTLSError(SSTPTLSError::closed)));
  }

  std::vector<sstp::Bytes> sent;
  int consumed = 0;
  int eventsCalls = 0;
  bool cancelled = false;
  bool failSends = false;

 private:
  // An item with `end` set finishes the stream. closeNormally sends no event and no error, so the
  // reader gets an empty optional.
  struct Item {
    std::optional<SSTPTLSEvent> event;
    std::exception_ptr error;
    bool end;
  };
  using Waiter = std::function<void(std::exception_ptr, std::optional<SSTPTLSEvent>)>;

  class Stream final : public SSTPTLSEventStream {
   public:
    Stream(std::weak_ptr<SSTPScriptedTransport> owner, bool live)
        : owner_(std::move(owner)), live_(live) {}
    // Installs a one-shot waiter and pumps. The waiter posts the handler onto the executor, so the
    // reader resumes from the io_context rather than inside the pushing call.
    Async<std::optional<SSTPTLSEvent>> next() override {
      auto owner = owner_.lock();
      if (!live_ || !owner) throw SSTPTLSError(SSTPTLSError::closed);
      auto initiation = [owner = owner.get()](auto handler) {
        // The handler is moved into a shared_ptr because std::function needs a copyable target.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        owner->waiter_ = [shared, ex = owner->executor_](std::exception_ptr e,
                                                         std::optional<SSTPTLSEvent> v) {
          asio::post(ex, [shared, e, v = std::move(v)]() mutable { (*shared)(e, std::move(v)); });
        };
        owner->pump();
      };
      co_return co_await asio::async_initiate<
          decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<SSTPTLSEvent>)>(
          std::move(initiation), asio::use_awaitable);
    }

   private:
    // Weak, as the real transport's stream: a waiting reader must not keep its transport alive.
    std::weak_ptr<SSTPScriptedTransport> owner_;
    bool live_;
  };

  void offer(Item item) {
    // Once the stream has ended, later items are dropped.
    if (ended_) return;
    queue_.push_back(std::move(item));
    pump();
  }
  void pump() {
    if (!waiter_ || queue_.empty()) return;
    auto item = std::move(queue_.front());
    // An ending item stays at the front, so every later next() receives the same end again.
    if (!item.end) queue_.pop_front();
    auto waiter = std::move(waiter_);
    // Only one reader waits at a time; the waiter is cleared before it is called, and a new read
    // installs the next one.
    waiter_ = nullptr;
    if (item.end) ended_ = true;
    waiter(item.error, std::move(item.event));
  }

  asio::any_io_executor executor_;
  std::deque<Item> queue_;
  Waiter waiter_;
  bool ended_ = false;
};

}  // namespace tesk::testing
