#include "ovpn/TunDescriptor.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "ovpn/TunPacketCodec.hpp"

namespace ovpn {

TunDescriptor::TunDescriptor(asio::io_context& io, TunHost& host, int fd)
    : host_(host), sd_(io, fd), fd_(fd), buf_(4 + TunPacketCodec::kMaxPacket + 1) {}

TunDescriptor::~TunDescriptor() {
  *alive_ = false;
  stop();
}

void TunDescriptor::start() {
  waitReadable();
}

void TunDescriptor::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ec;
  sd_.cancel(ec);
  sd_.release();  // borrowed: never closed here
}

void TunDescriptor::pause() {
  paused_ = true;
}

void TunDescriptor::resume() {
  if (!paused_) return;
  paused_ = false;
  waitReadable();
}

void TunDescriptor::waitReadable() {
  if (stopped_ || paused_ || waiting_) return;
  auto alive = alive_;
  waiting_ = true;
  sd_.async_wait(
      asio::posix::stream_descriptor::wait_read, [this, alive](const asio::error_code& ec) {
        if (!*alive) return;
        waiting_ = false;
        if (stopped_ || paused_ || ec == asio::error::operation_aborted) return;
        if (ec) {
          failed(TunHost::Failure::Read, "tunnel descriptor wait failed: " + ec.message());
          return;
        }
        readBatch();
      });
}

void TunDescriptor::readBatch() {
  for (int i = 0; i < kBatch && !stopped_ && !paused_; ++i) {
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      failed(TunHost::Failure::Read,
             std::string("tunnel descriptor read failed: ") + std::strerror(errno));
      return;
    }
    if (n == 0 || static_cast<std::size_t>(n) > buf_.size()) {
      // Empty, or longer than any framed packet (MSG_TRUNC reports the real size).
      host_.tunMalformed();
      continue;
    }
    auto packet = TunPacketCodec::decode(ByteView(buf_.data(), static_cast<std::size_t>(n)));
    if (!packet) {
      host_.tunMalformed();
      continue;
    }
    host_.tunPacket(*packet);
  }
  waitReadable();
}

void TunDescriptor::write(ByteView ipPacket) {
  if (stopped_) return;
  auto family = TunPacketCodec::familyOf(ipPacket);
  if (!family || ipPacket.size() > TunPacketCodec::kMaxPacket) {
    host_.tunMalformed();
    return;
  }
  // Header and packet go out as one datagram from two buffers (no copy).
  std::uint8_t header[4] = {
      static_cast<std::uint8_t>(*family >> 24), static_cast<std::uint8_t>(*family >> 16),
      static_cast<std::uint8_t>(*family >> 8), static_cast<std::uint8_t>(*family)};
  iovec iov[2] = {{header, sizeof header},
                  {const_cast<std::uint8_t*>(ipPacket.data()), ipPacket.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  for (;;) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
      host_.tunDropped();
      return;
    }
    failed(TunHost::Failure::Write,
           std::string("tunnel descriptor write failed: ") + std::strerror(errno));
    return;
  }
}

void TunDescriptor::failed(TunHost::Failure f, const std::string& info) {
  if (stopped_) return;
  stop();
  host_.tunFailed(f, info);
}

}  // namespace ovpn
