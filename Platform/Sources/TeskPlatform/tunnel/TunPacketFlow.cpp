#include "TeskPlatform/tunnel/TunPacketFlow.hpp"

#include <errno.h>

#include "TeskPlatform/tunnel/TunnelNetworkError.hpp"

namespace tesk::platform {

struct TunPacketFlow::Shared {};

std::unique_ptr<TunPacketFlow> TunPacketFlow::open(const std::string&) {
  throw TunnelNetworkError(TunnelNetworkStep::device, ENOSYS);
}
TunPacketFlow::TunPacketFlow(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
TunPacketFlow::~TunPacketFlow() = default;
std::string TunPacketFlow::deviceName() const {
  return {};
}
int TunPacketFlow::interfaceIndex() const {
  return 0;
}
void TunPacketFlow::readPackets(ReadHandler) {}
bool TunPacketFlow::writePackets(const Packets&, const Families&) {
  return false;
}
void TunPacketFlow::close() {}
std::uint64_t TunPacketFlow::droppedReads() const {
  return 0;
}
std::uint64_t TunPacketFlow::droppedWrites() const {
  return 0;
}

}  // namespace tesk::platform
