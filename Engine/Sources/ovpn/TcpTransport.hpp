// The TCP link to the server: resolve, connect, framed packets in and out.
#pragma once

// A standard header before asio: asio's configuration reads libstdc++'s
// feature macros and must see the same ones in every file (else its aligned
// allocation and release disagree).
#include <chrono>
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <string>

#include "ovpn/Bytes.hpp"
#include "ovpn/ReadPacing.hpp"
#include "ovpn/TcpFramer.hpp"

namespace ovpn {

class TransportHost {
 public:
  enum class Failure { Resolve, Connect, Eof, Receive, Send, BadLength };

  virtual ~TransportHost() = default;
  virtual void transportWaiting() = 0;  // the address is known, TCP connects
  virtual void transportConnected(const std::string& remoteAddress, bool ipv6) = 0;
  virtual void transportPacket(ByteView packet) = 0;
  // The packets of one read from the server have all been delivered (called once after them,
  // before the link reads again): the moment to pass on what they produced.
  virtual void transportReadDone() {}
  // Called at most once; nothing is delivered afterwards.
  virtual void transportFailed(Failure failure, const std::string& info) = 0;
  virtual void transportCount(bool in, std::size_t bytes) = 0;
  // Data queued toward the server rose above the high-water mark (true) or
  // drained below the low-water mark again (false). Alternates, starting with true.
  virtual void transportCongested(bool congested) = 0;
};

// Every call and callback on the io_context's thread. close() is idempotent
// and cancels every pending operation; the host is not called after it.
//
// Two queues toward the server: control packets go out before any data packet
// not yet handed to the socket, so acks, key exchange and EXIT never wait
// behind a backlog of data. Queued data is bounded: above kHighWater the host
// is told to stop producing (transportCongested), and data beyond kMaxData is
// refused. Control packets beyond kMaxControl are refused too: the reliability layer's windows
// bound what is outstanding, but not its resends and acks toward a server that stops reading.
// Reads pause briefly between batches while the server streams (ReadPacing).
class TcpTransport {
 public:
  enum class Kind { Control, Data };

  static constexpr std::size_t kMaxGather = 64;  // packets per write
  // The kernel already holds up to kUnsentLowWater unsent behind what is in flight, so a small
  // queue of our own keeps the link busy; what it holds is heap the process keeps at its peak.
  // The host goes on only once the queue has nearly drained: each hold-back costs its loop a few
  // system calls, so the band between the marks stays wide. A host that stops at
  // transportCongested still hands over the rest of its current read (at most a tunnel batch,
  // TunDescriptor::kBatch packets), which kMaxData leaves room for.
  static constexpr std::size_t kHighWater = 64 * 1024;
  static constexpr std::size_t kLowWater = 8 * 1024;
  static constexpr std::size_t kMaxData = 384 * 1024;
  // Both keys' send windows of full control messages many times over.
  static constexpr std::size_t kMaxControl = 64 * 1024;
  // The socket's receive low-water mark while reads are paced.
  static constexpr int kPacedLowWater = 128 * 1024;
  // Bytes the kernel may hold unsent: the rest of a backlog waits in our
  // queues, where control packets overtake it (a kernel send buffer grows to
  // megabytes, a renegotiation's every message would wait behind them).
  static constexpr int kUnsentLowWater = 128 * 1024;

  TcpTransport(asio::io_context& io, TransportHost& host, unsigned socketMark);
  ~TcpTransport();

  void start(const std::string& host, const std::string& port);
  // Queues one packet; false (and nothing queued) when data is over kMaxData,
  // control over kMaxControl, or the transport is closed. `hold`: more follows at once and
  // sendHeld() comes after the last, so the packet waits for it rather than start a write.
  bool send(ByteView packet, Kind kind = Kind::Control, bool hold = false);
  // Writes what waits in one gathered write made from this call when the
  // socket takes it all (no handler runs a loop turn later), the rest as an
  // ordinary write. Does nothing while a write is in flight: it takes the rest.
  void sendHeld();
  // Stops reading from the server after the packets of the current read
  // (the server's TCP window then closes) until resumeReading().
  void pauseReading();
  void resumeReading();
  void close();
  // Framed data bytes queued or being written.
  std::size_t queuedData() const { return queuedData_; }
  // Framed control bytes queued or being written.
  std::size_t queuedControl() const { return queuedControl_; }

 private:
  void resolved(asio::ip::tcp::resolver::results_type results);
  void connectNext();
  void readMore();  // waits for readiness
  void pollRead();  // reads what is there, on the pacing grid
  void received(const asio::error_code& ec, std::size_t n);
  // Has the kernel acknowledge what arrived now, not with our next packet or after its delay.
  void quickAck();
  bool setLowWater(int bytes);
  void writeMore();
  // Takes up to kMaxGather packets from the queues' fronts into gather_, control first.
  void gather();
  // Writes gather_ as an ordinary write, from its `skip`th byte on (those before went out
  // from sendHeld's own call).
  void writeGathered(std::size_t skip);
  // The gathered packets (`n` bytes) are on the socket: drop them from the queues, tell the
  // host when that ended a congestion (at once from a write handler, else from a handler of its
  // own), and write what else waits.
  void wrote(std::size_t n, bool fromHandler);
  void failed(TransportHost::Failure f, const std::string& info);

  TransportHost& host_;
  unsigned mark_;
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver::results_type endpoints_;
  asio::ip::tcp::resolver::results_type::const_iterator next_;
  TcpFramer framer_;
  std::array<std::uint8_t, 65536> readBuf_{};
  ReadPacing pacing_;
  asio::steady_timer pause_;
  // Reads at least this far apart are acknowledged at once (see received()).
  static constexpr std::chrono::milliseconds kQuickAckGap{1};
  std::chrono::steady_clock::time_point lastRead_{};  // of the last read that brought data
  // Reads this soon after a control packet are acknowledged at once too: long enough to cover a
  // renegotiation's whole handshake, also on a busy machine.
  static constexpr std::chrono::seconds kControlAckSpell{1};
  std::chrono::steady_clock::time_point lastControl_{};  // of the last control packet read
  bool paced_ = false;                                   // the receive low-water mark is raised
  bool readPaused_ = false;
  bool readParked_ = false;  // no read pending because of pauseReading()
  std::deque<Bytes> control_;
  std::deque<Bytes> data_;
  std::size_t queuedData_ = 0;
  std::size_t queuedControl_ = 0;
  bool congested_ = false;
  // Packets taken from the front of each queue by the write in flight.
  std::vector<asio::const_buffer> gather_;
  std::size_t writingControl_ = 0;
  std::size_t writingData_ = 0;
  bool writing_ = false;
  bool connected_ = false;  // the socket is connected and non-blocking
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovpn
