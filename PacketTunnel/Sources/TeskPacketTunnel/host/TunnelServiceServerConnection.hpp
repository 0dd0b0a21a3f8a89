// One peer of the tunnel service's socket: its reader, its bounded send queue and its unanswered
// requests.
#pragma once

#include <sys/types.h>

#include <asio/local/stream_protocol.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"
#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Made by the server for an admitted peer and kept in its connection set until closed. A breach
// of the protocol closes it alone (logged through the server's limited peer lines). Confined to
// the server's executor.
class TunnelServiceServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  Connection(std::weak_ptr<TunnelServiceServer> server, Socket socket, uid_t uid);

  // Starts the reader, which closes the connection without a hello in the server's time.
  void start(Executor executor);
  // Queues one message; a peer that lets the queue grow past its bound is closed.
  void send(const platform::ServiceMessage& message);
  bool greeted() const { return greeted_; }
  void close();
  uid_t uid() const { return uid_; }

 private:
  void closeFor(const char* reason);
  static Async<void> writeLoop(std::shared_ptr<Connection> self);
  static Async<void> readLoop(std::shared_ptr<Connection> self);
  static Async<void> answer(std::shared_ptr<Connection> self, platform::ServiceRequestFrame frame);

  std::weak_ptr<TunnelServiceServer> server_;
  Socket socket_;
  uid_t uid_;
  Executor executor_;
  bool open_ = true;
  bool greeted_ = false;
  bool writing_ = false;
  bool closeWhenWritten_ = false;  // a refused hello: closed once the refusal is written
  std::size_t pending_ = 0;
  std::size_t queuedBytes_ = 0;
  std::deque<std::string> outbox_;
};

}  // namespace tesk
