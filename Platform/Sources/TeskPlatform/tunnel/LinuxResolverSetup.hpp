// ResolverSetup on Linux: systemd-resolved over D-Bus when it runs the machine's DNS, else
// resolv.conf.
#pragma once

#include <filesystem>
#include <string>

#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskPlatform/tunnel/ResolverSetup.hpp"

namespace tesk::platform {

// Chooses at install: systemd-resolved (link DNS servers, the routing-only domain "~." and the
// default-route flag on the TUN, RevertLink to undo) when org.freedesktop.resolve1 is on the
// system bus and `resolvConf` is resolved's own (a link into /run/systemd/resolve/ or a file
// naming only its stub 127.0.0.53); otherwise `resolvConf` itself (see ResolvConfFile, which
// looks for the namespaces' locks in `lockFolder`). The lock on the resolv.conf it installed is
// held here until an undo of this object's has put back what stood before, or until it goes
// with the process: only a live tunnel holds it.
class LinuxResolverSetup final : public ResolverSetup {
 public:
  LinuxResolverSetup(std::filesystem::path resolvConf, std::filesystem::path stateFolder,
                     std::filesystem::path lockFolder = NetworkStateLock::runFolder);
  ~LinuxResolverSetup() override;
  LinuxResolverSetup(const LinuxResolverSetup&) = delete;
  LinuxResolverSetup& operator=(const LinuxResolverSetup&) = delete;

  void install(const TunnelDevice& device, const std::vector<std::string>& servers,
               const RecordSink& record) override;
  std::string undo(const Json::Value& record) override;
  // resolv.conf only: resolved's link settings go with the TUN device, which a process takes
  // with it when it ends.
  std::string undoUnrecorded() override;
  bool hasUnrecorded() override;
  bool heldByLiveTunnel(const Json::Value& record) override;
  bool isRecord(const Json::Value& record) override;

 private:
  ResolvConfFile file() const;
  void letGo();

  std::filesystem::path resolvConf_;
  std::filesystem::path stateFolder_;
  std::filesystem::path lockFolder_;
  int held_ = -1;  // the lock on the resolv.conf installed, while it stands
};

}  // namespace tesk::platform
