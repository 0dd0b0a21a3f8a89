/*
 * Runs one TLS client connection through asio and OpenSSL, with all connection state in Impl and
 * touched only on its strand; the transport's operations post their work there. Each events() call
 * gets a token and a Stream, and the first token to reach the strand starts resolve, connect,
 * handshake and a time-out timer, then reads, queueing events for Stream::next or handing them
 * straight to its waiter. send() queues writes that run one at a time. finish() ends everything
 * once: it closes the socket, fails pending writes and fixes the error the event stream ends with.
 */
#include "TeskCore/sstp/SSTPTLSTransport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cmath>
#include <deque>
#include <functional>

#include "TeskCore/sstp/SSTPHTTPSRequest.hpp"
#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace {

// Undelivered events allowed before the next one ends the transport with backpressure.
constexpr std::size_t kMaxEvents = 8;
// Queued writes allowed before send() fails with backpressure; the transport itself goes on.
constexpr std::size_t kMaxWrites = 8;
// Both the read buffer size and the largest payload send() accepts.
constexpr std::size_t kMaxChunk = 65536;

// An exception_ptr can be handed to completion callbacks and kept in endError_ until the stream
// ends.
std::exception_ptr tlsError(SSTPTLSError::Kind kind) {
  return std::make_exception_ptr(SSTPTLSError(kind));
}

std::exception_ptr closedError() {
  return tlsError(SSTPTLSError::closed);
}

// Decides in handshake() whether the peer is checked by IP entry or by name with SNI.
bool isIPv4Literal(const std::string& host) {
  asio::error_code ec;
  (void)asio::ip::make_address_v4(host, ec);
  return !ec;
}

// Hands `fn` to the waiter's own executor, where it first detaches the cancellation slot.
template <class Handler, class Fn>
void deliver(Handler handler, Fn fn) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), fn = std::move(fn)]() mutable {
    // Clearing the slot before completing stops a cancellation that arrives after the result from
    // ending the transport through the handler cancelOnSlot installed.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    fn(std::move(handler));
  });
}

}  // namespace

// Shared so that pending asio callbacks, posted lambdas and the timer can keep it alive; Stream
// holds it only weakly.
class SSTPTLSTransport::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using EventWaiter = std::function<void(std::exception_ptr, std::optional<SSTPTLSEvent>)>;

  Impl(Executor io, std::string host, std::uint16_t port, double timeout,
       std::optional<std::string> connectAddress, bool consumerDriven, Clock& clock,
       const Options& options)
      : strand_(asio::make_strand(io)),
        context_(asio::ssl::context::tls_client),
        host_(std::move(host)),
        port_(port),
        timeout_(timeout),
        connectAddress_(std::move(connectAddress)),
        consumerDriven_(consumerDriven),
        clock_(clock),
        resolver_(strand_) {
    // The stream is made only after the context is configured, because the SSL object takes its
    // verify mode and trust from the context when it is created.
    SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
    if (options.trustAnchorPEM) {
      context_.add_certificate_authority(
          asio::buffer(options.trustAnchorPEM->data(), options.trustAnchorPEM->size()));
    } else {
      context_.set_default_verify_paths();
    }
    context_.set_verify_mode(asio::ssl::verify_peer);
    stream_.emplace(strand_, context_);
  }

  // ---- called on the strand ----

  void start(std::uint64_t token) {
    // Only the first token to arrive here becomes owner_; a Stream from any later events() call is
    // answered with closed.
    if (started_ || ended_) return;
    started_ = true;
    owner_ = token;
    outputOpen_ = true;
    auto self = shared_from_this();
    // One time-out covers resolve, connect and handshake together; handshakeDone sets ready_ and
    // cancels the timer, and finish cancels it too.
    timer_ = spawn(strand_, [self, timeout = timeout_]() -> Async<void> {
      co_await self->clock_.sleep(timeout);
      if (!self->ready_) self->finish(tlsError(SSTPTLSError::timeout));
    });
    // A connect address skips DNS and was already passed through SSTPIPv4::address in the
    // constructor; the name check still uses host_.
    if (connectAddress_) {
      asio::error_code ec;
      const auto address = asio::ip::make_address_v4(*connectAddress_, ec);
      connect(std::vector<asio::ip::tcp::endpoint>{{address, port_}});
      return;
    }
    resolver_.async_resolve(
        host_, std::to_string(port_),
        [self](asio::error_code ec, asio::ip::tcp::resolver::results_type r) {
          // finish may have run while this was pending (time-out, cancel, consumer gone); a late
          // completion must not start the next step.
          if (self->ended_) return;
          if (ec) return self->finish(tlsError(SSTPTLSError::connectionFailed));
          self->connect(std::vector<asio::ip::tcp::endpoint>(r.begin(), r.end()));
        });
  }

  void connect(std::vector<asio::ip::tcp::endpoint> endpoints) {
    // Pending operations keep the connection state (and its socket) alive until they complete.
    auto keep = shared_from_this();
    // Tries every address in turn before giving up.
    asio::async_connect(stream_->lowest_layer(), endpoints,
                        [self = keep](asio::error_code ec, const asio::ip::tcp::endpoint&) {
                          if (self->ended_) return;
                          if (ec) return self->finish(tlsError(SSTPTLSError::connectionFailed));
                          self->handshake();
                        });
  }

  void handshake() {
    SSL* ssl = stream_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool configured = false;
    if (isIPv4Literal(host_)) {
      // RFC 6066: an address is never sent as a server name; check the certificate's IP entries.
      configured = X509_VERIFY_PARAM_set1_ip_asc(param, host_.c_str()) == 1;
    } else {
      // A wildcard is accepted only as a whole label, so a pattern such as "a*.example" in the
      // certificate does not match.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Both SNI and the name to verify must be set; if either fails the connection ends as
      // connectionFailed before any handshake.
      configured = SSL_set_tlsext_host_name(ssl, host_.c_str()) == 1 &&
                   SSL_set1_host(ssl, host_.c_str()) == 1;
    }
    if (!configured) return finish(tlsError(SSTPTLSError::connectionFailed));
    // Pending operations keep the connection state (and its socket) alive until they complete.
    auto keep = shared_from_this();
    stream_->async_handshake(asio::ssl::stream_base::client, [self = keep](asio::error_code ec) {
      if (self->ended_) return;
      if (ec) return self->finish(tlsError(SSTPTLSError::connectionFailed));
      self->handshakeDone();
    });
  }

  void handshakeDone() {
    sstp::Bytes der;
    // The get1 call returns a counted reference, released at the end of this block.
    if (X509* leaf = SSL_get1_peer_certificate(stream_->native_handle())) {
      // i2d_X509 with a null output only measures; the second call writes and moves `out` on. A
      // length mismatch empties der, which then counts as a missing certificate.
      const int length = i2d_X509(leaf, nullptr);
      if (length > 0) {
        der.resize(static_cast<std::size_t>(length));
        unsigned char* out = der.data();
        if (i2d_X509(leaf, &out) != length) der.clear();
      }
      X509_free(leaf);
    }
    if (der.empty()) return finish(tlsError(SSTPTLSError::missingCertificate));
    // ready_ set here is what lets write() accept data and the timer end without acting.
    ready_ = true;
    timer_.cancel();
    // Reading starts only if the ready event was taken; false means the transport already ended.
    if (emit(SSTPTLSEvent::ready(std::move(der)))) read();
  }

  void read() {
    // Pending operations keep the connection state (and its socket) alive until they complete.
    auto keep = shared_from_this();
    // The buffer is reused for every read; the callback copies just the first n bytes into the
    // chunk it emits.
    readBuffer_.resize(kMaxChunk);
    stream_->async_read_some(
        asio::buffer(readBuffer_), [self = keep](asio::error_code ec, std::size_t n) {
          if (self->ended_) return;
          // Bytes that arrive with an error are emitted before the error is handled, so data read
          // together with the peer's close still reaches the consumer.
          if (n > 0) {
            if (self->consumerDriven_) self->awaitingConsumption_ = true;
            sstp::Bytes chunk(self->readBuffer_.begin(),
                              self->readBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
            if (!self->emit(SSTPTLSEvent::bytes(std::move(chunk)))) return;
          }
          if (ec) {
            // Only the peer's close_notify is a close; a TCP end without it (stream_truncated) may
            // have cut the stream anywhere, so it is a failed connection.
            const bool peerClosed = ec == asio::error::eof;
            return self->finish(peerClosed ? nullptr : tlsError(SSTPTLSError::connectionFailed),
                                peerClosed);
          }
          // In consumer-driven mode a read that brought data stops here until consumed() restarts
          // it; a read with no data and no error simply reads again.
          if (!(self->consumerDriven_ && n > 0)) self->read();
        });
  }

  void consumed() {
    // The awaitingConsumption_ guard makes repeated consumedBytes() calls start at most one read
    // per delivered chunk.
    if (!consumerDriven_ || !awaitingConsumption_ || ended_) return;
    awaitingConsumption_ = false;
    read();
  }

  // Queues an event for the consumer; false when it was not accepted.
  bool emit(SSTPTLSEvent event) {
    if (!outputOpen_ || ended_) return false;
    // A waiting next() gets the event directly; the queue only holds events nobody waited for.
    // waiter_ is emptied before the call so a new next() can register.
    if (waiter_) {
      auto waiter = std::move(waiter_);
      waiter_ = nullptr;
      waiter(nullptr, std::move(event));
      return true;
    }
    // With 8 events queued, a ninth ends the transport with backpressure instead of growing the
    // queue.
    if (events_.size() >= kMaxEvents) {
      finish(tlsError(SSTPTLSError::backpressure));
      return false;
    }
    events_.push_back(std::move(event));
    return true;
  }

  void next(EventWaiter waiter) {
    // Queued events are handed out even after finish, so the consumer drains them before it sees
    // the end.
    if (!events_.empty()) {
      auto event = std::move(events_.front());
      events_.pop_front();
      return waiter(nullptr, std::move(event));
    }
    // endError_ is null after a normal close, so the consumer gets an empty optional without an
    // error.
    if (streamFinished_) return waiter(endError_, std::nullopt);
    waiter_ = std::move(waiter);
  }

  // Ends the transport once. With `normally` the events stream finishes without an error.
  void finish(std::exception_ptr error, bool normally = false) {
    if (ended_) return;
    ended_ = true;
    // With ready_ cleared, any later write() fails with closed.
    ready_ = false;
    timer_.cancel();
    resolver_.cancel();
    asio::error_code ignored;
    // Closing the socket aborts pending asio operations; their callbacks then see ended_ and
    // return.
    stream_->lowest_layer().close(ignored);
    // Each queued write fails with the ending error, or closed when there is none; writes_ is
    // emptied before the callbacks run.
    auto writes = std::move(writes_);
    writes_.clear();
    for (auto& write : writes)
      if (write.done) write.done(error ? error : tlsError(SSTPTLSError::closed));
    outputOpen_ = false;
    streamFinished_ = true;
    // Example: a peer close calls finish(nullptr, true), giving a null endError_; a cancel gives
    // closed.
    endError_ = normally ? nullptr : (error ? error : tlsError(SSTPTLSError::closed));
    if (waiter_) {
      auto waiter = std::move(waiter_);
      waiter_ = nullptr;
      // A pending next() receives the end at once, since there is nothing queued to give it.
      if (events_.empty()) waiter(endError_, std::nullopt);
    }
  }

  // Ends `impl` with closed, from any thread.
  static void cancelOn(const std::shared_ptr<Impl>& impl) {
    // finish must run on the strand, so a call from any thread is posted there.
    asio::post(impl->strand_, [impl] { impl->finish(closedError()); });
  }

  // Makes a cancellation of the operation `handler` completes end `impl` with closed; the slot
  // holds `impl` weakly, so a pending operation does not keep a released transport.
  template <class Handler>
  static void cancelOnSlot(Handler& handler, const std::shared_ptr<Impl>& impl) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    std::weak_ptr<Impl> weak = impl;
    slot.assign([weak](asio::cancellation_type) {
      if (auto impl = weak.lock()) cancelOn(impl);
    });
  }

  // Lets a Stream tell whether it is the one whose token started the connection.
  bool owns(std::uint64_t token) const { return owner_ == token; }

  void endIfOwner(std::uint64_t token) {
    // Dropping a Stream from a later events() call leaves the running connection alone.
    if (owner_ == token) finish(tlsError(SSTPTLSError::closed));
  }

  // The id lets a write completion check that the write it finished is still the one at the front
  // of writes_.
  struct Write {
    std::uint64_t id;
    sstp::Bytes bytes;
    std::function<void(std::exception_ptr)> done;
  };

  void write(std::uint64_t id, sstp::Bytes bytes, std::function<void(std::exception_ptr)> done) {
    // Sending before ready or after the end is refused with closed.
    if (!ready_ || ended_) return done(tlsError(SSTPTLSError::closed));
    if (writes_.size() >= kMaxWrites) return done(tlsError(SSTPTLSError::backpressure));
    writes_.push_back(Write{id, std::move(bytes), std::move(done)});
    // Only the write that finds the queue empty starts writing; the others follow one by one from
    // the completion, so two async_write calls on the stream never overlap.
    if (writes_.size() == 1) writeFront();
  }

  void writeFront() {
    // Pending operations keep the connection state (and its socket) alive until they complete.
    auto keep = shared_from_this();
    const std::uint64_t id = writes_.front().id;
    asio::async_write(*stream_, asio::buffer(writes_.front().bytes),
                      [self = keep, id](asio::error_code ec, std::size_t) {
                        // After finish emptied writes_, a late completion finds no matching front
                        // write and returns.
                        if (self->ended_ || self->writes_.empty() || self->writes_.front().id != id)
                          return;
                        auto write = std::move(self->writes_.front());
                        self->writes_.pop_front();
                        // A failed write fails its own caller and ends the transport, which fails
                        // the other queued writes with connectionFailed.
                        if (ec) {
                          write.done(tlsError(SSTPTLSError::connectionFailed));
                          return self->finish(tlsError(SSTPTLSError::connectionFailed));
                        }
                        write.done(nullptr);
                        if (!self->writes_.empty()) self->writeFront();
                      });
  }

  // Public because Stream and the transport's methods post work onto it.
  asio::strand<Executor> strand_;

 private:
  asio::ssl::context context_;
  std::string host_;
  std::uint16_t port_;
  double timeout_;
  std::optional<std::string> connectAddress_;
  bool consumerDriven_;
  // A reference: the caller must keep the clock alive as long as the transport.
  Clock& clock_;
  asio::ip::tcp::resolver resolver_;
  // Optional so it can be built after the context is configured.
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  std::vector<std::uint8_t> readBuffer_;

  bool started_ = false;
  bool ended_ = false;
  bool ready_ = false;
  bool awaitingConsumption_ = false;
  // Token of the events() call whose start ran; later tokens never replace it.
  std::optional<std::uint64_t> owner_;
  TaskHandle<void> timer_;

  // Events are accepted only from start until finish.
  bool outputOpen_ = false;
  bool streamFinished_ = false;
  // What a next() after the end throws; null after a normal close.
  std::exception_ptr endError_;
  std::deque<SSTPTLSEvent> events_;
  EventWaiter waiter_;
  std::deque<Write> writes_;
};

// Holds Impl weakly so an unused stream does not keep a released transport's state alive.
class SSTPTLSTransport::Stream final : public SSTPTLSEventStream {
 public:
  Stream(std::weak_ptr<Impl> impl, std::uint64_t token) : impl_(std::move(impl)), token_(token) {}

  ~Stream() override {
    // Dropping the stream posts endIfOwner, so only the owning stream's drop ends the transport
    // with closed.
    if (auto impl = impl_.lock())
      asio::post(impl->strand_, [impl, token = token_] { impl->endIfOwner(token); });
  }

  Async<std::optional<SSTPTLSEvent>> next() override {
    auto impl = impl_.lock();
    // The state is already gone, so the stream can only report closed.
    if (!impl) throw SSTPTLSError(SSTPTLSError::closed);
    // The handler is move-only while EventWaiter is a std::function, which needs a copyable
    // callable; putting it in a shared_ptr lets the lambda be stored.
    auto initiation = [impl, token = token_](auto handler) {
      Impl::cancelOnSlot(handler, impl);
      auto shared = std::make_shared<decltype(handler)>(std::move(handler));
      asio::post(impl->strand_, [impl, shared, token]() mutable {
        // A token that never became owner completes at once with closed, without touching the
        // running connection.
        if (!impl->owns(token)) {
          // A later call to events(): this stream never started anything.
          return deliver(std::move(*shared),
                         [](auto h) mutable { h(closedError(), std::optional<SSTPTLSEvent>()); });
        }
        // The result is passed to deliver, so the awaiting coroutine resumes on its own executor,
        // not on the strand.
        impl->next([shared](std::exception_ptr error, std::optional<SSTPTLSEvent> event) {
          deliver(std::move(*shared), [error, event = std::move(event)](auto h) mutable {
            h(error, std::move(event));
          });
        });
      });
    };
    // With use_awaitable a non-null exception_ptr is rethrown in the caller; otherwise the
    // optional is returned, empty at a normal end.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(std::exception_ptr, std::optional<SSTPTLSEvent>)>(
        std::move(initiation), asio::use_awaitable);
  }

 private:
  std::weak_ptr<Impl> impl_;
  std::uint64_t token_;
};

SSTPTLSTransport::SSTPTLSTransport(Executor io, std::string host, std::uint16_t port,
                                   double handshakeTimeout,
                                   std::optional<std::string> connectAddress,
                                   bool consumerDrivenReads, Clock& clock, Options options) {
  (void)SSTPHTTPSRequest::make(host, port);
  // isfinite rejects NaN and infinity; e.g. 0 or 61 throws, 60 is allowed.
  if (!std::isfinite(handshakeTimeout) || handshakeTimeout <= 0 || handshakeTimeout > 60)
    throw SSTPTLSError(SSTPTLSError::invalidConfiguration);
  if (connectAddress) (void)SSTPIPv4::address(*connectAddress);
  impl_ = std::make_shared<Impl>(std::move(io), std::move(host), port, handshakeTimeout,
                                 std::move(connectAddress), consumerDrivenReads, clock, options);
}

SSTPTLSTransport::~SSTPTLSTransport() {
  auto impl = impl_;
  // The lambda holds a copy of impl, so the state lives until finish has run on the strand.
  asio::post(impl->strand_, [impl] { impl->finish(tlsError(SSTPTLSError::closed)); });
}

std::unique_ptr<SSTPTLSEventStream> SSTPTLSTransport::events() {
  // Tokens are handed out on the calling thread; the strand decides which one owns the start.
  static std::atomic<std::uint64_t> tokens{1};
  const std::uint64_t token = tokens.fetch_add(1);
  auto impl = impl_;
  asio::post(impl->strand_, [impl, token] { impl->start(token); });
  return std::make_unique<Stream>(impl_, token);
}

Async<void> SSTPTLSTransport::send(sstp::Bytes bytes) {
  // An empty payload or one over kMaxChunk is refused before anything is queued.
  if (bytes.empty() || bytes.size() > kMaxChunk)
    throw SSTPTLSError(SSTPTLSError::invalidConfiguration);
  // An already cancelled caller throws without queueing a write.
  if (co_await isCancelled()) throw CancellationError();
  auto impl = impl_;
  static std::atomic<std::uint64_t> ids{1};
  const std::uint64_t id = ids.fetch_add(1);
  auto initiation = [impl, id, bytes = std::move(bytes)](auto handler) mutable {
    // Cancelling the awaiting caller ends the whole transport with closed, since a partly written
    // payload cannot be taken back.
    Impl::cancelOnSlot(handler, impl);
    // Shared for the same reason as in next(): the write callback is a std::function and the
    // handler is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(impl->strand_, [impl, id, bytes = std::move(bytes), shared]() mutable {
      impl->write(id, std::move(bytes), [shared](std::exception_ptr error) {
        deliver(std::move(*shared), [error](auto h) mutable { h(error); });
      });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      std::move(initiation), asio::use_awaitable);
}

void SSTPTLSTransport::consumedBytes() {
  auto impl = impl_;
  // consumed() ignores the call unless a read is waiting for it.
  asio::post(impl->strand_, [impl] { impl->consumed(); });
}

void SSTPTLSTransport::cancel() {
  auto impl = impl_;
  // finish acts only once, so repeated cancels or a cancel after the end change nothing.
  asio::post(impl->strand_, [impl] { impl->finish(tlsError(SSTPTLSError::closed)); });
}

}  // namespace tesk
