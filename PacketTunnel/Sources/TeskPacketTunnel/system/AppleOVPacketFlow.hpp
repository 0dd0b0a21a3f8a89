// The TUN device's packet flow as the packet bridge reads and writes it.
#pragma once

#include <memory>

#include "TeskCore/openvpn/OVPacketFlow.hpp"
#include "TeskPlatform/tunnel/PacketFlow.hpp"

namespace tesk {

// Passes batches through unchanged: both sides number the families 2 (IPv4) and 30 (IPv6). The
// flow stays its owner's; this adapter only shares it.
class AppleOVPacketFlow final : public OVPacketFlow {
 public:
  explicit AppleOVPacketFlow(std::shared_ptr<platform::PacketFlow> flow) : flow_(std::move(flow)) {}

  void readPackets(ReadHandler handler) override;
  bool readOnCaller() override { return flow_->readOnCaller(); }
  int readinessDescriptor() const override { return flow_->readinessDescriptor(); }
  bool readWaiting(Packets& packets, Protocols& protocols) override {
    return flow_->readWaiting(packets, protocols);
  }
  bool writePackets(const Packets& packets, const Protocols& protocols) override;

 private:
  std::shared_ptr<platform::PacketFlow> flow_;
};

}  // namespace tesk
