// The TCP link to the server: resolve, connect, framed packets in and out.
#pragma once

// A standard header before asio: asio's configuration reads libstdc++'s
// feature macros and must see the same ones in every file (else its aligned
// allocation and release disagree).
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <deque>
#include <memory>
#include <string>

#include "ovpn/Bytes.hpp"
#include "ovpn/TcpFramer.hpp"

namespace ovpn {

class TransportHost {
 public:
  enum class Failure { Resolve, Connect, Eof, Receive, Send, BadLength };

  virtual ~TransportHost() = default;
  virtual void transportWaiting() = 0;  // the address is known, TCP connects
  virtual void transportConnected(const std::string& remoteAddress, bool ipv6) = 0;
  virtual void transportPacket(ByteView packet) = 0;
  // Called at most once; nothing is delivered afterwards.
  virtual void transportFailed(Failure failure, const std::string& info) = 0;
  virtual void transportCount(bool in, std::size_t bytes) = 0;
};

// Every call and callback on the io_context's thread. close() is idempotent
// and cancels every pending operation; the host is not called after it.
class TcpTransport {
 public:
  static constexpr std::size_t kMaxGather = 64;  // packets per write

  TcpTransport(asio::io_context& io, TransportHost& host, unsigned socketMark);
  ~TcpTransport();

  void start(const std::string& host, const std::string& port);
  void send(ByteView packet);
  void close();

 private:
  void connectNext();
  void readMore();
  void writeMore();
  void failed(TransportHost::Failure f, const std::string& info);

  TransportHost& host_;
  unsigned mark_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver::results_type endpoints_;
  asio::ip::tcp::resolver::results_type::const_iterator next_;
  TcpFramer framer_;
  std::array<std::uint8_t, 65536> readBuf_{};
  std::deque<Bytes> writeQueue_;
  bool writing_ = false;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovpn
