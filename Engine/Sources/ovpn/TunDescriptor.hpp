// Packet I/O on the borrowed tunnel descriptor (an AF_UNIX datagram socket).
#pragma once

// A standard header before asio: asio's configuration reads libstdc++'s
// feature macros and must see the same ones in every file (else its aligned
// allocation and release disagree).
#include <cstddef>

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>
#include <string>

#include "ovpn/Bytes.hpp"

namespace ovpn {

class TunHost {
 public:
  enum class Failure { Read, Write };
  virtual ~TunHost() = default;
  virtual void tunPacket(ByteView ipPacket) = 0;
  virtual void tunMalformed() = 0;  // a datagram that is not one framed IP packet
  virtual void tunDropped() = 0;    // the socket was full; the packet is gone
  // Called at most once; the descriptor is then left alone.
  virtual void tunFailed(Failure failure, const std::string& info) = 0;
};

// Borrows the descriptor: never closes it (the packet bridge owns it). Every
// call and callback on the io_context's thread.
class TunDescriptor {
 public:
  static constexpr int kBatch = 64;  // datagrams read per wake-up

  TunDescriptor(asio::io_context& io, TunHost& host, int fd);
  ~TunDescriptor();

  void start();
  // Frames and sends one IP packet; a full socket drops it (tunDropped).
  void write(ByteView ipPacket);
  void stop();
  // Stops reading (packets wait in the socket, whose sender then drops them)
  // until resume(). Both may be called from inside tunPacket().
  void pause();
  void resume();
  bool paused() const { return paused_; }

 private:
  void waitReadable();
  void readBatch();
  void failed(TunHost::Failure f, const std::string& info);

  TunHost& host_;
  asio::posix::stream_descriptor sd_;
  int fd_;
  bool stopped_ = false;
  bool paused_ = false;
  bool waiting_ = false;  // a readiness wait is pending
  Bytes buf_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ovpn
