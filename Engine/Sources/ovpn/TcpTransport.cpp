#include "ovpn/TcpTransport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "ovpn/Opcode.hpp"

namespace ovpn {

TcpTransport::TcpTransport(asio::io_context& io, TransportHost& host, unsigned socketMark)
    : host_(host), mark_(socketMark), resolver_(io), socket_(io), pause_(io) {}

TcpTransport::~TcpTransport() {
  *alive_ = false;
  close();
}

void TcpTransport::start(const std::string& host, const std::string& port) {
  auto alive = alive_;
  // An address needs no lookup: the resolver would only add a thread hand-off (and start its
  // thread on first use) before the connect.
  asio::error_code notAddress;
  const asio::ip::address address = asio::ip::make_address(host, notAddress);
  unsigned portNumber = 0;
  const auto [end, parseError] =
      std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (!notAddress && parseError == std::errc() && end == port.data() + port.size() &&
      portNumber <= 65535) {
    auto results = asio::ip::tcp::resolver::results_type::create(
        asio::ip::tcp::endpoint(address, static_cast<unsigned short>(portNumber)), host, port);
    asio::post(socket_.get_executor(), [this, alive, results = std::move(results)]() mutable {
      if (!*alive || closed_) return;
      resolved(std::move(results));
    });
    return;
  }
  resolver_.async_resolve(
      host, port, asio::ip::tcp::resolver::numeric_service,
      [this, alive](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (!*alive || closed_) return;
        if (ec || results.empty()) {
          failed(TransportHost::Failure::Resolve, "resolve failed: " + ec.message());
          return;
        }
        resolved(std::move(results));
      });
}

void TcpTransport::resolved(asio::ip::tcp::resolver::results_type results) {
  endpoints_ = std::move(results);
  next_ = endpoints_.begin();
  host_.transportWaiting();
  if (!closed_) connectNext();
}

void TcpTransport::connectNext() {
  if (next_ == endpoints_.end()) {
    failed(TransportHost::Failure::Connect, "TCP connect failed");
    return;
  }
  asio::ip::tcp::endpoint ep = next_->endpoint();
  ++next_;
  asio::error_code ec;
  if (socket_.is_open()) socket_.close(ec);
  socket_.open(ep.protocol(), ec);
  if (!ec && mark_ != 0) {
    unsigned mark = mark_;
    if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      failed(TransportHost::Failure::Connect, "cannot set the socket mark");
      return;
    }
  }
  if (ec) {
    connectNext();
    return;
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) {
    // Best effort: without it only the control packets' head start shrinks.
    const int unsent = kUnsentLowWater;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  }
  auto alive = alive_;
  socket_.async_connect(ep, [this, alive, ep](const asio::error_code& ec2) {
    if (!*alive || closed_) return;
    if (ec2) {
      if (next_ == endpoints_.end()) {
        failed(TransportHost::Failure::Connect, "TCP connect failed: " + ec2.message());
      } else {
        connectNext();
      }
      return;
    }
    asio::error_code nb;
    socket_.non_blocking(true, nb);  // pollRead() and sendHeld() must never wait
    if (nb) {
      failed(TransportHost::Failure::Connect, "cannot make the socket non-blocking");
      return;
    }
    connected_ = true;
    host_.transportConnected(ep.address().to_string(), ep.address().is_v6());
    if (!closed_) readMore();
  });
}

void TcpTransport::readMore() {
  auto alive = alive_;
  socket_.async_read_some(asio::buffer(readBuf_),
                          [this, alive](const asio::error_code& ec, std::size_t n) {
                            if (!*alive || closed_) return;
                            received(ec, n);
                          });
}

void TcpTransport::quickAck() {
  const int quick = 1;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
}

void TcpTransport::pollRead() {
  asio::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(readBuf_), ec);  // the socket never blocks
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  received(ec, n);
}

void TcpTransport::received(const asio::error_code& ec, std::size_t n) {
  if (ec) {
    if (ec == asio::error::eof) {
      failed(TransportHost::Failure::Eof, "server closed the connection");
    } else {
      failed(TransportHost::Failure::Receive, "receive failed: " + ec.message());
    }
    return;
  }
  if (n > 0) {
    const auto now = std::chrono::steady_clock::now();
    const bool afterQuiet = now - lastRead_ >= kQuickAckGap;
    lastRead_ = now;
    host_.transportCount(true, n);
    // Packets go to the host where they lie in the read buffer: a read's worth of copies would
    // add up to a read buffer's size to the heap under load.
    bool delivered = false;
    bool acknowledged = false;
    const auto result =
        framer_.feed(ByteView(readBuf_.data(), n), [this, &delivered, &acknowledged](ByteView p) {
          delivered = true;
          // A control-channel packet is acknowledged before it goes on: it may set off a costly
          // handshake step or a new key's set-up, and in a renegotiation the server's next
          // message, or the data packet it sent right behind this one, waits for our
          // acknowledgement meanwhile.
          if (!acknowledged && !p.empty() && isControlOpcode(opcodeOf(p[0]))) {
            acknowledged = true;
            quickAck();
          }
          host_.transportPacket(p);
          return !closed_;
        });
    if (acknowledged) lastControl_ = now;  // the read brought a control packet
    if (closed_) return;
    if (delivered) {
      host_.transportReadDone();
      if (closed_) return;
    }
    if (result == TcpFramer::Result::BadLength) {
      failed(TransportHost::Failure::BadLength, "bad packet length on the stream");
      return;
    }
    // A read after a quiet spell is acknowledged at once rather than with our next packet. A
    // server that leaves Nagle's algorithm on holds its next small packet until the last one is
    // acknowledged: with the acknowledgement delayed, each reply to a steady trickle (pings, a
    // game's updates) would wait for our next packet and come a whole interval late. The kernel
    // turns quick acknowledgement off again on its own, so it is set per read; reads that follow
    // each other closely (a transfer) are left to the kernel's own acknowledgements, which such
    // a stream keeps flowing, and cost no extra call and no extra acknowledgement packets.
    // So is every read while a handshake is under way (control packets less than
    // kControlAckSpell ago): the server's next control packet waits behind an unacknowledged data
    // packet just as well, for the kernel's whole delay.
    // Asked only after the read's packets went on: the acknowledgement it sends at once crosses
    // the link inside this call, and the packets need not wait for that.
    if ((afterQuiet || now - lastControl_ < kControlAckSpell) && !acknowledged) quickAck();
  }
  const bool full = n == readBuf_.size();
  const auto until = pacing_.afterRead(std::chrono::steady_clock::now(), n, full);
  if (readPaused_) {
    readParked_ = true;
    return;
  }
  auto alive = alive_;
  if (full) {
    // More is waiting: read it next, after what else is queued.
    asio::post(socket_.get_executor(), [this, alive] {
      if (!*alive || closed_) return;
      pollRead();
    });
    return;
  }
  if (!until) {
    if (paced_) paced_ = !setLowWater(1);
    readMore();
    return;
  }
  if (!paced_) {
    // While paced, arriving data should not wake the loop: the socket tells
    // it only about a large backlog (or a nearly closed window).
    paced_ = setLowWater(kPacedLowWater);
  }
  pause_.expires_at(*until);
  pause_.async_wait([this, alive](const asio::error_code& e) {
    if (!*alive || closed_ || e) return;
    pollRead();
  });
}

bool TcpTransport::send(ByteView packet, Kind kind, bool hold) {
  if (closed_) return false;
  if (kind == Kind::Control) {
    if (queuedControl_ + packet.size() + 2 > kMaxControl) return false;
    control_.push_back(TcpFramer::frame(packet));
    queuedControl_ += control_.back().size();
  } else {
    if (queuedData_ + packet.size() + 2 > kMaxData) return false;
    data_.push_back(TcpFramer::frame(packet));
    queuedData_ += data_.back().size();
  }
  if (!hold && !writing_ && socket_.is_open()) writeMore();
  if (kind == Kind::Data && !congested_ && queuedData_ > kHighWater && !closed_) {
    congested_ = true;
    host_.transportCongested(true);
  }
  return true;
}

void TcpTransport::writeMore() {
  if ((control_.empty() && data_.empty()) || closed_) return;
  gather();
  writeGathered(0);
}

void TcpTransport::sendHeld() {
  if ((control_.empty() && data_.empty()) || closed_ || writing_) return;
  if (!connected_) {
    writeMore();
    return;
  }
  // An idle tunnel's packet leaves from here rather than from a write handler a turn of the loop
  // later (which would cost the loop a poll of its own).
  gather();
  asio::error_code ec;
  std::size_t n = socket_.write_some(gather_, ec);  // the socket never blocks
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    n = 0;
  }
  if (ec) {
    failed(TransportHost::Failure::Send, "send failed: " + ec.message());
    return;
  }
  if (n < asio::buffer_size(gather_)) {
    writeGathered(n);
    return;
  }
  wrote(n, false);
}

void TcpTransport::gather() {
  // Everything queued goes out in one gathered write (fewer system calls
  // under load), control first; the queues keep the buffers alive until it
  // completes (a deque keeps elements in place when others are added).
  gather_.clear();
  writingControl_ = std::min(control_.size(), kMaxGather);
  writingData_ = std::min(data_.size(), kMaxGather - writingControl_);
  for (std::size_t i = 0; i < writingControl_; ++i) gather_.push_back(asio::buffer(control_[i]));
  for (std::size_t i = 0; i < writingData_; ++i) gather_.push_back(asio::buffer(data_[i]));
}

void TcpTransport::writeGathered(std::size_t skip) {
  writing_ = true;
  const std::size_t done = skip;
  auto first = gather_.begin();
  while (skip > 0 && skip >= first->size()) {
    skip -= first->size();
    ++first;
  }
  gather_.erase(gather_.begin(), first);
  if (skip > 0) gather_.front() += skip;
  auto alive = alive_;
  asio::async_write(socket_, gather_,
                    [this, alive, done](const asio::error_code& ec, std::size_t n) {
                      if (!*alive || closed_) return;
                      writing_ = false;
                      if (ec) {
                        failed(TransportHost::Failure::Send, "send failed: " + ec.message());
                        return;
                      }
                      wrote(done + n, true);
                    });
}

void TcpTransport::wrote(std::size_t n, bool fromHandler) {
  host_.transportCount(false, n);
  for (std::size_t i = 0; i < writingControl_; ++i) {
    queuedControl_ -= control_.front().size();
    control_.pop_front();
  }
  for (std::size_t i = 0; i < writingData_; ++i) {
    queuedData_ -= data_.front().size();
    data_.pop_front();
  }
  if (congested_ && queuedData_ <= kLowWater) {
    if (fromHandler) {
      congested_ = false;
      host_.transportCongested(false);
      if (closed_) return;
    } else {
      // sendHeld's caller is in the middle of producing: tell it from a handler of its own.
      auto alive = alive_;
      asio::post(socket_.get_executor(), [this, alive] {
        if (!*alive || closed_ || !congested_ || queuedData_ > kLowWater) return;
        congested_ = false;
        host_.transportCongested(false);
      });
    }
  }
  if (!writing_) writeMore();
}

void TcpTransport::pauseReading() {
  readPaused_ = true;
}

void TcpTransport::resumeReading() {
  readPaused_ = false;
  if (!readParked_ || closed_) return;
  readParked_ = false;
  auto alive = alive_;
  asio::post(socket_.get_executor(), [this, alive] {
    if (!*alive || closed_) return;
    pollRead();
  });
}

bool TcpTransport::setLowWater(int bytes) {
  return ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

void TcpTransport::failed(TransportHost::Failure f, const std::string& info) {
  if (closed_) return;
  close();
  host_.transportFailed(f, info);
}

void TcpTransport::close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ec;
  resolver_.cancel();
  pause_.cancel();
  socket_.close(ec);
  control_.clear();
  data_.clear();
  queuedData_ = 0;
  queuedControl_ = 0;
}

}  // namespace ovpn
