/*
 * Installs and undoes the tunnel's DNS servers, through ResolvedLinkDns when it reports itself
 * available for the resolv.conf path, and otherwise through a ResolvConfFile built fresh for each
 * call. Each install hands the caller a JSON record naming its backend, and undo dispatches on
 * that record's "backend" field, rejecting any other value. On the resolv.conf path the install
 * returns a lock descriptor kept in held_. It is closed before a new install, after a recorded
 * undo, after an unrecorded undo that left nothing, and on destruction.
 */
#include "TeskPlatform/tunnel/LinuxResolverSetup.hpp"

#include <errno.h>
#include <unistd.h>

#include <system_error>

#include "TeskPlatform/tunnel/ResolvConfFile.hpp"
#include "TeskPlatform/tunnel/ResolvedLinkDns.hpp"

namespace tesk::platform {

LinuxResolverSetup::LinuxResolverSetup(std::filesystem::path resolvConf,
                                       std::filesystem::path stateFolder,
                                       std::filesystem::path lockFolder)
    : resolvConf_(std::move(resolvConf)),
      stateFolder_(std::move(stateFolder)),
      lockFolder_(std::move(lockFolder)) {}

LinuxResolverSetup::~LinuxResolverSetup() {
  letGo();
}

ResolvConfFile LinuxResolverSetup::file() const {
  return ResolvConfFile(resolvConf_, stateFolder_, lockFolder_, held_);
}

void LinuxResolverSetup::letGo() {
  if (held_ >= 0) ::close(held_);
  held_ = -1;
}

void LinuxResolverSetup::install(const TunnelDevice& device,
                                 const std::vector<std::string>& servers,
                                 const RecordSink& record) {
  if (ResolvedLinkDns::available(resolvConf_)) {
    Json::Value state(Json::objectValue);
    state["backend"] = "resolved";
    state["index"] = device.index;
    // The record goes to the sink before the link is changed, so a journal already names the link
    // if set then throws.
    record(state);
    ResolvedLinkDns::set(device.index, servers);
    return;
  }
  // Closes a lock from an earlier install so it is not lost when held_ is overwritten.
  letGo();
  held_ = file().install(servers, record);
}

std::string LinuxResolverSetup::undo(const Json::Value& record) {
  const std::string backend = record.get("backend", "").asString();
  if (backend == "resolved") {
    ResolvedLinkDns::revert(record["index"].asInt());
    return {};
  } else if (backend == "resolv.conf") {
    std::string left = file().undo(record);
    letGo();  // put back, or not ours to hold: either way not this tunnel's any more
    return left;
  } else {
    throw std::system_error(EINVAL, std::generic_category(), "unknown resolver record");
  }
}

std::string LinuxResolverSetup::undoUnrecorded() {
  std::string left = file().undoWithoutRecord();
  // The lock is dropped only when nothing was left; otherwise it keeps standing.
  if (left.empty()) letGo();
  return left;
}

bool LinuxResolverSetup::hasUnrecorded() {
  return file().hasUnrecorded();
}

bool LinuxResolverSetup::heldByLiveTunnel(const Json::Value& record) {
  return record.isObject() && record.get("backend", "").asString() == "resolv.conf" &&
         ResolvConfFile::isRecord(record) && file().heldAsWritten(record);
}

bool LinuxResolverSetup::isRecord(const Json::Value& record) {
  if (!record.isObject() || !record["backend"].isString()) return false;
  const std::string backend = record["backend"].asString();
  if (backend == "resolved") return record["index"].isInt();
  return backend == "resolv.conf" && ResolvConfFile::isRecord(record);
}

}  // namespace tesk::platform
