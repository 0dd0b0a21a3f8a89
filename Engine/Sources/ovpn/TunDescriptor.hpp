// Packet I/O on the borrowed tunnel descriptor (an AF_UNIX datagram socket).
#pragma once

// A standard header before asio: asio's configuration reads libstdc++'s
// feature macros and must see the same ones in every file (else its aligned
// allocation and release disagree).
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <string>

#include "ovpn/Bytes.hpp"
#include "ovpn/ReadPacing.hpp"

namespace ovpn {

class TunHost {
 public:
  enum class Failure { Read, Write };
  virtual ~TunHost() = default;
  virtual void tunPacket(ByteView ipPacket) = 0;
  virtual void tunMalformed() = 0;  // a datagram that is not one framed IP packet
  virtual void tunDropped() = 0;    // more was waiting than kMaxQueued; the packet is gone
  virtual void tunOversize() = 0;   // a framed packet longer than the link carries
  // The socket is full and writes wait in the descriptor's queue (true), or the queue has
  // drained (false). Alternates, starting with true. The host should stop producing meanwhile.
  virtual void tunCongested(bool congested) = 0;
  // The packets of one read have all been delivered (called once after them): the moment to pass
  // on what they produced.
  virtual void tunReadDone() {}
  // Everything queued has gone to the descriptor (after a flush that sent something).
  virtual void tunWritten() {}
  // Called at most once; the descriptor is then left alone.
  virtual void tunFailed(Failure failure, const std::string& info) = 0;
};

// Borrows the descriptor: never closes it (the packet bridge owns it). Every
// call and callback on the io_context's thread. Datagrams move in batches:
// up to kBatch per wake-up (kReadSlots per recvmmsg), and writes collected during one handler go
// out together in one sendmmsg once it returns (or when kBatch are waiting). Reads pause briefly
// between batches while the host streams (ReadPacing). A full socket holds writes back rather than
// dropping them: they wait, in order, until the socket takes them again, and the host is told to
// stop producing meanwhile (tunCongested); only beyond kMaxQueued are they dropped.
class TunDescriptor {
 public:
  static constexpr int kBatch = 64;  // datagrams per wake-up and per write system call
  // Read slots, filled by one system call each time: a wake-up reads into them again while the
  // socket holds more (the host copies what it keeps). Each slot is memory touched under load,
  // and a system call costs little beside the packets' encryption.
  static constexpr int kReadSlots = 32;
  // Read buffers hold this much of a packet; a longer one is reported as
  // oversize (the link cannot carry it anyway).
  static constexpr std::size_t kMaxReadPacket = 4096;
  // Writes waiting for a full socket: more than a host that stops at
  // tunCongested still hands over (the rest of the link's read).
  static constexpr std::size_t kMaxQueued = 1024;

  TunDescriptor(asio::io_context& io, TunHost& host, int fd);
  ~TunDescriptor();

  void start();
  // Frames and queues one IP packet for the next batch; beyond kMaxQueued
  // waiting it is dropped (tunDropped), a packet that is not IPv4 or IPv6 is
  // refused (tunMalformed). `hostFlushes`: the host calls flush() itself after
  // this handler's writes, so no flush of the descriptor's own is queued.
  void write(Bytes ipPacket, bool hostFlushes = false);
  // Sends what write() queued now (also done by itself after the handler).
  void flush();
  void stop();
  // Stops reading (packets wait in the socket, whose sender then drops them)
  // until resume(). Both may be called from inside tunPacket().
  void pause();
  void resume();
  // The host has just written to the descriptor: while a readiness wait is pending (an idle
  // descriptor, neither paused nor paced), reads it now rather than after the loop's next poll.
  // The wait stays armed; the poll does not report readiness this read took away.
  void readNow();
  bool paused() const { return paused_; }
  // Whether writes wait for room in the socket.
  bool congested() const { return blocked_; }

 private:
  void waitReadable();
  void readBatch();
  // Sends what is queued; false when the socket filled first (or it failed).
  bool sendQueued();
  void waitWritable();
  void failed(TunHost::Failure f, const std::string& info);

  TunHost& host_;
  asio::posix::stream_descriptor sd_;
  int fd_;
  bool stopped_ = false;
  bool paused_ = false;
  bool waiting_ = false;    // a readiness wait is pending
  bool pausing_ = false;    // a pacing pause is pending
  bool registered_ = true;  // sd_ holds the descriptor (in the loop's poll set)
  ReadPacing pacing_;
  asio::steady_timer pause_;
  asio::io_context& io_;
  // Each of the kReadSlots read slots is split: its first kReadInline bytes lie in one dense
  // buffer, the rest of a longer datagram in a spill buffer. Neither is initialised, so a
  // stream of link-sized packets touches only the dense one; joined_ puts a spilled datagram
  // back together.
  static constexpr std::size_t kReadInline = 2048;
  std::unique_ptr<std::uint8_t[]> readDense_;
  std::unique_ptr<std::uint8_t[]> readSpill_;
  Bytes joined_;
  struct Outgoing {
    std::uint8_t header[4];
    Bytes packet;
  };
  std::deque<Outgoing> outgoing_;
  bool flushPosted_ = false;
  bool blocked_ = false;  // the socket was full: writes wait for writability
  // A second handle on the descriptor (a dup, ours to close) waits for room:
  // the reading one leaves the poll set while reads are paced.
  asio::posix::stream_descriptor writeWait_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovpn
