/*
 * Moves framed IP packets between the host and the borrowed datagram socket on one io_context
 * thread. A readiness wait leads to readBatch, which drains up to kBatch datagrams with recvmmsg
 * into split slots, hands each decoded packet to the host, then asks ReadPacing whether to wait
 * again, post another batch, or sleep on pause_. write() queues framed packets that flush() sends
 * in sendmmsg batches. A full socket sets blocked_, and a dup'd handle waits for room. The shared
 * alive_ flag lets handlers still queued after destruction return without touching the object.
 */
#include "ovpn/TunDescriptor.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ovpn/TunPacketCodec.hpp"

namespace ovpn {

namespace {
// Each slot holds the 4-byte frame header plus the largest packet read: 4 + 4096 = 4100 bytes.
// kReadInline of them lie in the dense buffer and 2052 in the spill buffer.
constexpr std::size_t kSlot = 4 + TunDescriptor::kMaxReadPacket;
// A wake-up reads whole rounds of slots.
static_assert(TunDescriptor::kBatch % TunDescriptor::kReadSlots == 0);
}  // namespace

TunDescriptor::TunDescriptor(asio::io_context& io, TunHost& host, int fd)
    : host_(host),
      sd_(io, fd),
      fd_(fd),
      pause_(io),
      io_(io),
      readDense_(new std::uint8_t[kReadSlots * kReadInline]),
      readSpill_(new std::uint8_t[kReadSlots * (kSlot - kReadInline)]),
      writeWait_(io) {}

// Clearing alive_ first makes every handler still queued on the io_context return before it
// touches a member.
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
  pause_.cancel();
  // cancel runs first, so pending waits complete as aborted before the fd is handed back unclosed.
  sd_.release();  // borrowed: never closed here
  // writeWait_ holds a dup, so closing it closes only that copy.
  writeWait_.close(ec);
  outgoing_.clear();
}

void TunDescriptor::pause() {
  paused_ = true;
}

void TunDescriptor::resume() {
  if (!paused_) return;
  paused_ = false;
  waitReadable();
}

void TunDescriptor::readNow() {
  // Acts only while a readiness wait is pending; that wait stays armed, and its handler reads
  // again when it fires.
  if (stopped_ || paused_ || pausing_ || !waiting_) return;
  readBatch();
}

void TunDescriptor::waitReadable() {
  if (stopped_ || paused_ || waiting_ || pausing_) return;
  // readBatch releases the descriptor while reads are paced, so it is assigned again before the
  // next wait.
  if (!registered_) {
    asio::error_code ec;
    sd_.assign(fd_, ec);
    if (ec) {
      failed(TunHost::Failure::Read, "tunnel descriptor wait failed: " + ec.message());
      return;
    }
    registered_ = true;
  }
  auto alive = alive_;
  waiting_ = true;
  sd_.async_wait(
      asio::posix::stream_descriptor::wait_read, [this, alive](const asio::error_code& ec) {
        // alive is checked before any member, because the object may already be destroyed.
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
  if (stopped_ || paused_) return;
  // One batch per wake-up keeps the loop fair to the link.
  constexpr std::size_t kSpill = kSlot - kReadInline;
  mmsghdr msgs[kReadSlots];
  iovec iov[kReadSlots][2];
  for (int i = 0; i < kReadSlots; ++i) {
    const auto slot = static_cast<std::size_t>(i);
    iov[i][0] = {readDense_.get() + slot * kReadInline, kReadInline};
    iov[i][1] = {readSpill_.get() + slot * kSpill, kSpill};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = iov[i];
    msgs[i].msg_hdr.msg_iovlen = 2;
  }
  int got = 0;       // this wake-up's datagrams
  bool more = true;  // the last read filled every slot
  // Reading goes on while each recvmmsg fills all 32 slots, up to kBatch. With 64 and 32 that is
  // at most two calls per wake-up.
  while (more && got < kBatch && !stopped_ && !paused_) {
    int n;
    do {
      n = ::recvmmsg(fd_, msgs, kReadSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // EAGAIN means the socket is empty, so it counts as zero datagrams and the batch ends
      // normally.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed(TunHost::Failure::Read,
               std::string("tunnel descriptor read failed: ") + std::strerror(errno));
        return;
      }
      n = 0;
    }
    more = n == kReadSlots;
    got += n;
    for (int i = 0; i < n && !stopped_; ++i) {
      const auto slot = static_cast<std::size_t>(i);
      const std::size_t length = msgs[i].msg_len;
      ByteView datagram(readDense_.get() + slot * kReadInline, std::min(length, kReadInline));
      if (length > kReadInline) {
        const std::uint8_t* spill = readSpill_.get() + slot * kSpill;
        // A slot's two halves are not contiguous, so a datagram over 2048 bytes is copied into
        // joined_. The view is valid only until the next spilled datagram overwrites it.
        joined_.assign(datagram.begin(), datagram.end());
        joined_.insert(joined_.end(), spill, spill + (length - kReadInline));
        datagram = joined_;
      }
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        // Longer than any packet the link carries: oversize when it is framed
        // like a packet, malformed otherwise.
        if (TunPacketCodec::decode(datagram)) {
          host_.tunOversize();
        } else {
          host_.tunMalformed();
        }
        continue;
      }
      auto packet = TunPacketCodec::decode(datagram);
      if (!packet) {
        host_.tunMalformed();
        continue;
      }
      host_.tunPacket(*packet);
    }
  }
  if (got > 0 && !stopped_) host_.tunReadDone();
  // Example: two reads of 32 give got = 64 with more still true, so the socket likely holds more.
  const bool full = more && got >= kBatch;
  const auto until = pacing_.afterRead(std::chrono::steady_clock::now(),
                                       got > 0 ? static_cast<std::size_t>(got) : 0, full);
  if (stopped_) return;
  // Read ahead of a pending wait (readNow): the wait brings the next read, also when more waits
  // (the poll reports a descriptor that is still readable) or pacing would pause first.
  if (waiting_) return;
  // Neither paced nor full means the socket was drained, so a readiness wait picks up the next
  // arrival.
  if (!until && !full) {
    waitReadable();
    return;
  }
  if (registered_ && until) {
    // Out of the loop's poll set while paced: the host's every packet would
    // wake the thread otherwise.
    sd_.release();
    registered_ = false;
  }
  // More is waiting (full) or the pacing grid comes next; either way no
  // readiness wait meanwhile.
  pausing_ = true;
  auto alive = alive_;
  // A full batch continues through a post rather than a loop, so other handlers on the io_context
  // run between batches.
  if (full) {
    asio::post(io_, [this, alive] {
      if (!*alive) return;
      pausing_ = false;
      readBatch();
    });
    return;
  }
  pause_.expires_at(*until);
  pause_.async_wait([this, alive](const asio::error_code& e) {
    if (!*alive) return;
    pausing_ = false;
    // An error here comes from stop() cancelling pause_.
    if (e) return;
    readBatch();
  });
}

void TunDescriptor::write(Bytes ipPacket, bool hostFlushes) {
  if (stopped_) return;
  auto family = TunPacketCodec::familyOf(ipPacket);
  if (!family || ipPacket.size() > TunPacketCodec::kMaxPacket) {
    host_.tunMalformed();
    return;
  }
  if (outgoing_.size() >= kMaxQueued) {
    host_.tunDropped();
    return;
  }
  // The 4-byte frame header is the family, most significant byte first, ahead of the packet.
  Outgoing o{{static_cast<std::uint8_t>(*family >> 24), static_cast<std::uint8_t>(*family >> 16),
              static_cast<std::uint8_t>(*family >> 8), static_cast<std::uint8_t>(*family)},
             std::move(ipPacket)};
  outgoing_.push_back(std::move(o));
  if (blocked_) return;  // the writability wait sends it
  // A full batch goes out at once. Otherwise a single posted flush collects every write made
  // during the current handler, unless the host has said it flushes.
  if (outgoing_.size() >= static_cast<std::size_t>(kBatch)) {
    flush();
  } else if (!flushPosted_ && !hostFlushes) {
    flushPosted_ = true;
    auto alive = alive_;
    asio::post(io_, [this, alive] {
      if (!*alive) return;
      flushPosted_ = false;
      flush();
    });
  }
}

void TunDescriptor::flush() {
  if (blocked_ || stopped_) return;
  const bool queued = !outgoing_.empty();
  // tunWritten fires only if something was queued, so a flush with nothing to send stays silent.
  if (sendQueued()) {
    if (queued && !stopped_) host_.tunWritten();
    return;
  }
  if (stopped_) return;
  // The socket is full: the rest waits for room, and the host holds back.
  blocked_ = true;
  waitWritable();
  // failed() inside waitWritable stops the object, hence the check before tunCongested(true).
  if (!stopped_) host_.tunCongested(true);
}

bool TunDescriptor::sendQueued() {
  while (!outgoing_.empty() && !stopped_) {
    // Header and packet go out as one datagram from two buffers (no copy).
    const std::size_t count = std::min(outgoing_.size(), static_cast<std::size_t>(kBatch));
    mmsghdr msgs[kBatch];
    iovec iov[kBatch][2];
    for (std::size_t i = 0; i < count; ++i) {
      Outgoing& o = outgoing_[i];
      iov[i][0] = {o.header, sizeof o.header};
      iov[i][1] = {o.packet.data(), o.packet.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = iov[i];
      msgs[i].msg_hdr.msg_iovlen = 2;
    }
    int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      // sendmmsg may send fewer than count; only those are erased, and the loop tries the rest.
      outgoing_.erase(outgoing_.begin(), outgoing_.begin() + sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // ENOBUFS is treated like a full socket and retried on writability; any other error drops the
    // queue and fails.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) {
      outgoing_.clear();
      failed(TunHost::Failure::Write,
             std::string("tunnel descriptor write failed: ") + std::strerror(errno));
      return false;
    }
    return false;
  }
  return true;
}

void TunDescriptor::waitWritable() {
  if (!writeWait_.is_open()) {
    // The dup is close-on-exec and owned by writeWait_, which closes it with itself while fd_
    // stays borrowed.
    const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    asio::error_code ec;
    if (dup >= 0) writeWait_.assign(dup, ec);
    if (dup < 0 || ec) {
      if (dup >= 0) ::close(dup);
      failed(TunHost::Failure::Write, "tunnel descriptor wait failed");
      return;
    }
  }
  auto alive = alive_;
  writeWait_.async_wait(
      asio::posix::stream_descriptor::wait_write, [this, alive](const asio::error_code& ec) {
        if (!*alive || stopped_ || ec == asio::error::operation_aborted) return;
        if (ec) {
          failed(TunHost::Failure::Write, "tunnel descriptor wait failed: " + ec.message());
          return;
        }
        // Room for one datagram may not be room for the whole queue; a partial send re-arms the
        // wait and stays blocked.
        if (!sendQueued()) {
          if (!stopped_) waitWritable();
          return;
        }
        // blocked_ is cleared before tunCongested(false), so writes the host makes inside that
        // callback lead to a flush instead of only queueing.
        blocked_ = false;
        host_.tunCongested(false);
      });
}

void TunDescriptor::failed(TunHost::Failure f, const std::string& info) {
  // Keeps tunFailed to one call: after stop(), every later failure is ignored.
  if (stopped_) return;
  stop();
  host_.tunFailed(f, info);
}

}  // namespace ovpn
