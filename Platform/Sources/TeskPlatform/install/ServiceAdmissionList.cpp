#include "TeskPlatform/install/ServiceAdmissionList.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "TeskSupport/DurableFile.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::platform {

namespace {

// The file's text when it is a regular root-owned file nobody else can write, within the bound.
std::optional<std::string> readTrusted(const std::filesystem::path& path) {
  try {
    return readRegularFile(path, ServiceAdmissionList::maxBytes,
                           {.owner = 0, .forbiddenModeBits = S_IWGRP | S_IWOTH});
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

std::set<uid_t> parse(const std::string& text) {
  std::set<uid_t> uids;
  try {
    const auto object = JsonReader(JsonLimits{ServiceAdmissionList::maxBytes, 3}).parseObject(text);
    object.requireExactKeys({"uids", "version"});
    if (object.requireInt64("version") != 1) return {};
    const auto values = object.requireArray("uids").integers();
    if (values.size() > ServiceAdmissionList::maxMembers) return {};
    for (const auto value : values) {
      // Root needs no entry, and (uid_t)-1 is nobody's.
      if (value <= 0 || value >= static_cast<std::int64_t>(static_cast<uid_t>(-1))) return {};
      uids.insert(static_cast<uid_t>(value));
    }
  } catch (const JsonError&) {
    return {};
  }
  return uids;
}

}  // namespace

ServiceAdmissionList::ServiceAdmissionList(std::filesystem::path stateFolder)
    : folder_(std::move(stateFolder)) {}

std::filesystem::path ServiceAdmissionList::path() const {
  return folder_ / fileName;
}

std::set<uid_t> ServiceAdmissionList::members() const {
  if (folder_.empty()) return {};
  const auto text = readTrusted(path());
  return text ? parse(*text) : std::set<uid_t>{};
}

bool ServiceAdmissionList::admits(uid_t uid) const {
  return uid != static_cast<uid_t>(-1) && members().count(uid) != 0;
}

void ServiceAdmissionList::add(uid_t uid) const {
  if (folder_.empty()) throw std::runtime_error("no state folder for the admission list");
  auto uids = members();
  if (uids.count(uid) != 0) return;
  if (uids.size() >= maxMembers) throw std::runtime_error("the admission list is full");
  uids.insert(uid);
  Json::Value root(Json::objectValue);
  root["version"] = Json::Int64(1);
  Json::Value list(Json::arrayValue);
  for (const auto member : uids) list.append(Json::Int64(member));
  root["uids"] = list;
  const std::string text = JsonWriter::write(root);
  try {
    writeFileDurably(path(), text, {.mode = 0600, .owner = 0, .group = 0});
  } catch (const std::system_error& error) {
    throw std::runtime_error("cannot write " + path().string() + ": " + error.what());
  }
}

}  // namespace tesk::platform
