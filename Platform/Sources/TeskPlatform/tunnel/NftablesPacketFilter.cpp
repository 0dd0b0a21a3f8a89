#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>

#include <system_error>

namespace tesk::platform {

void NftablesPacketFilter::install(const LeakBlockingPolicy&) {
  throw std::system_error(ENOSYS, std::generic_category(), "nftables");
}
bool NftablesPacketFilter::remove() {
  throw std::system_error(ENOSYS, std::generic_category(), "nftables");
}

}  // namespace tesk::platform
