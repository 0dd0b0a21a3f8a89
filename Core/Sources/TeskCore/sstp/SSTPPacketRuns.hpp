// Hands the system packet flow's batches to the SSTP packet bridge in runs it accepts.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "TeskCore/openvpn/OVPacketFlow.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// A TUN flow delivers up to 1024 packets at once, while the packet bridge takes at most 256 per
// read (and fails a larger read with 231). This flow splits each batch of the flow it wraps into
// runs of at most `runLength` packets, in order: a read takes the next run of the batch in hand
// (handed to the handler in a job posted to `executor`, never inside readPackets, so a reader
// that asks again from its own handler or under its own lock is not re-entered) and reads the
// wrapped flow only when none is left, so the bridge's back-pressure still reaches the system flow.
// A batch whose two lists differ in length is passed on whole, for the reader to refuse. Writes
// pass through.
class SSTPPacketRuns final : public OVPacketFlow,
                             public std::enable_shared_from_this<SSTPPacketRuns> {
 public:
  static std::shared_ptr<SSTPPacketRuns> make(Executor executor, std::shared_ptr<OVPacketFlow> flow,
                                              std::size_t runLength);

  void readPackets(ReadHandler handler) override;
  bool writePackets(const Packets& packets, const Protocols& protocols) override;

 private:
  SSTPPacketRuns(Executor executor, std::shared_ptr<OVPacketFlow> flow, std::size_t runLength);
  // Moves the next run out of the batch in hand; false when none is left.
  bool takeRun(Packets& packets, Protocols& protocols);

  Executor executor_;
  std::shared_ptr<OVPacketFlow> flow_;
  std::size_t runLength_;
  std::mutex mutex_;  // guards the batch in hand
  Packets packets_;
  Protocols protocols_;
  std::size_t next_ = 0;
};

}  // namespace tesk
