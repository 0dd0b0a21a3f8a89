/*
 * Serves one peer of the tunnel service's socket with a reader coroutine, a writer coroutine and
 * one coroutine per request. Each holds a shared_ptr to the connection, so it lives while any of
 * them runs. The reader requires a hello within the server's time, parses length-prefixed frames,
 * answers the hello and hands each request to answer, whose reply goes back through send. send
 * appends to a bounded outbox and starts the writer only when none is running. open_ makes close
 * and closeFor idempotent, and the loops stop once it is false.
 */
#include "TeskPacketTunnel/host/TunnelServiceServerConnection.hpp"

#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

namespace ts = platform::tunnelservice;
using platform::ClientMessage;
using platform::ServiceMessage;
using platform::ServiceReply;
using platform::ServiceRequestFrame;

TunnelServiceServer::Connection::Connection(std::weak_ptr<TunnelServiceServer> server,
                                            Socket socket, uid_t uid)
    : server_(std::move(server)), socket_(std::move(socket)), uid_(uid) {}

// start must come before any send, because send spawns the writer on executor_, which is set only
// here.
void TunnelServiceServer::Connection::start(Executor executor) {
  executor_ = executor;
  spawnWatched(executor, readLoop(shared_from_this()), "A client connection's reader");
}

void TunnelServiceServer::Connection::send(const ServiceMessage& message) {
  // After close, messages are dropped, so replies that finish after close go nowhere.
  if (!open_) return;
  std::string bytes = ts::frame(ts::encode(message));
  queuedBytes_ += bytes.size();
  outbox_.push_back(std::move(bytes));
  // The frame is queued before the check, so the bounds apply to the total including it; a peer
  // that reads too slowly is closed rather than buffered without limit.
  if (outbox_.size() > maxQueuedFrames || queuedBytes_ > maxQueuedBytes) {
    closeFor("its send queue overflowed");
    return;
  }
  // writing_ keeps one writer at a time; frames queued while it runs are picked up by its loop.
  if (!writing_) {
    writing_ = true;
    spawnWatched(executor_, writeLoop(shared_from_this()), "A client connection's writer");
  }
}

void TunnelServiceServer::Connection::close() {
  if (!open_) return;
  open_ = false;
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  outbox_.clear();
  // Erasing drops the server's reference; the coroutines' own shared_ptr copies keep the
  // connection alive until they return.
  if (auto server = server_.lock()) server->connections_.erase(shared_from_this());
}

void TunnelServiceServer::Connection::closeFor(const char* reason) {
  if (!open_) return;
  if (auto server = server_.lock()) {
    server->peerNotice("Closing a client connection (uid ", uid_, "): ", reason);
  }
  close();
}

Async<void> TunnelServiceServer::Connection::writeLoop(std::shared_ptr<Connection> self) {
  try {
    while (self->open_ && !self->outbox_.empty()) {
      std::string next = std::move(self->outbox_.front());
      self->outbox_.pop_front();
      // The frame is uncounted before the write, so send's bounds cover only frames not yet handed
      // to the socket.
      self->queuedBytes_ -= next.size();
      co_await asio::async_write(self->socket_, asio::buffer(next), asio::use_awaitable);
    }
  } catch (...) {
    self->writing_ = false;
    self->closeFor("a write failed");
    co_return;
  }
  // A refused hello ends here, after its refusal frame has been written.
  self->writing_ = false;
  if (self->closeWhenWritten_) self->close();
}

Async<void> TunnelServiceServer::Connection::readLoop(std::shared_ptr<Connection> self) {
  // No hello within the bound: closed.
  asio::steady_timer helloTimer(self->executor_);
  {
    auto server = self->server_.lock();
    // With the server gone, the timer expires at once, and the connection closes unless it is
    // already greeted.
    helloTimer.expires_after(server ? server->helloTimeout_ : std::chrono::milliseconds(0));
  }
  std::weak_ptr<Connection> weak = self;
  // The handler holds only a weak reference, so a pending timer does not keep a closed connection
  // alive; a cancelled wait gets an error and does nothing.
  helloTimer.async_wait([weak](std::error_code error) {
    auto connection = weak.lock();
    if (!error && connection && !connection->greeted_) {
      connection->closeFor("no hello in time");
    }
  });
  const char* breach = nullptr;
  try {
    while (self->open_) {
      std::array<std::uint8_t, ts::frameHeaderBytes> header{};
      co_await asio::async_read(self->socket_, asio::buffer(header), asio::use_awaitable);
      const std::uint32_t n = ts::frameLength(header);
      // Zero and oversize lengths end the loop before the body buffer is allocated, so n bounds
      // that allocation.
      if (n == 0 || n > ts::maxStartBytes) {
        breach = "a frame of unusable length";
        break;
      }
      std::string body(n, '\0');
      co_await asio::async_read(self->socket_, asio::buffer(body), asio::use_awaitable);
      ClientMessage message;
      try {
        message = ts::decodeClientMessage(body);
      } catch (const platform::TunnelServiceProtocolError&) {
        breach = "a malformed message";
        break;
      }
      if (auto* hello = std::get_if<platform::ServiceHello>(&message)) {
        if (self->greeted_) {
          breach = "a second hello";
          break;
        }
        if (hello->version != ts::protocolVersion) {
          breach = "another protocol version";
          break;
        }
        // A server set to refuse every hello answers only clients that list capRefusals, then
        // leaves the loop without a breach.
        if (auto server = self->server_.lock(); server && server->helloRefusal_) {
          // Closed once this is written; a client that would not understand the refusal is
          // closed without it, as before this answer existed.
          helloTimer.cancel();
          const auto& asked = hello->capabilities;
          if (std::find(asked.begin(), asked.end(), ts::capRefusals) != asked.end()) {
            self->closeWhenWritten_ = true;
            const ServiceMessage refusal = platform::ServiceRefusal{*server->helloRefusal_};
            self->send(refusal);
          }
          break;
        }
        self->greeted_ = true;
        helloTimer.cancel();
        const ServiceMessage reply =
            platform::ServiceHello{ts::protocolVersion, ts::allCapabilities()};
        self->send(reply);
        continue;
      }
      if (!self->greeted_) {
        breach = "a request before hello";
        break;
      }
      // pending_ counts requests whose answer has not yet replied, which bounds the concurrent
      // work per peer.
      if (self->pending_ >= ts::maxPendingRequests) {
        breach = "too many unanswered requests";
        break;
      }
      ++self->pending_;
      spawnWatched(self->executor_, answer(self, std::get<ServiceRequestFrame>(std::move(message))),
                   "A client request");
    }
  } catch (...) {
    // The peer went away or the socket was closed.
  }
  helloTimer.cancel();
  if (breach) {
    self->closeFor(breach);
  } else if (!self->closeWhenWritten_ || !self->writing_) {
    self->close();
  }
}

Async<void> TunnelServiceServer::Connection::answer(std::shared_ptr<Connection> self,
                                                    ServiceRequestFrame frame) {
  auto server = self->server_.lock();
  // With the server gone, the request gets DoneReply without being handled.
  ServiceReply reply = platform::DoneReply{};
  if (server) {
    try {
      reply = co_await server->handle(std::move(frame.request), self->uid_);
    } catch (const PlatformError& error) {
      reply = platform::ErrorReply{error};
    } catch (const std::exception& error) {
      server->log_.error("Request failed: ", error.what());
      // Other exceptions are logged and reported to the peer as unavailable; the connection stays
      // open.
      reply = platform::ErrorReply{platformError(OVFailure(OVFailure::Kind::unavailable))};
    }
  }
  // Decremented before send, so the slot frees even when the reply is dropped after close.
  --self->pending_;
  const ServiceMessage message = platform::ServiceReplyFrame{frame.id, std::move(reply)};
  self->send(message);
}

}  // namespace tesk
