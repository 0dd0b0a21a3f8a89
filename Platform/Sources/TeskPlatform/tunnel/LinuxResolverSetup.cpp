#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"

#include <errno.h>

#include <system_error>

namespace tesk::platform {

LinuxResolverSetup::LinuxResolverSetup(std::filesystem::path resolvConf,
                                       std::filesystem::path stateFolder)
    : resolvConf_(std::move(resolvConf)), stateFolder_(std::move(stateFolder)) {}

void LinuxResolverSetup::install(const TunnelDevice&, const std::vector<std::string>&,
                                 const RecordSink&) {
  throw std::system_error(ENOSYS, std::generic_category(), "resolvers");
}
void LinuxResolverSetup::undo(const Json::Value&) {
  throw std::system_error(ENOSYS, std::generic_category(), "resolvers");
}

}  // namespace tesk::platform
