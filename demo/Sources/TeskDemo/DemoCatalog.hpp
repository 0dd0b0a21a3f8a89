// The demo service's fixed offer: its server directory, the login's server list and notices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "TeskDemo/DemoOVServer.hpp"

namespace tesk::demo {

// Every server of the demo is the one OpenVPN server it admits to, under each of the node ids
// the client registers with, so whichever the client picks or is allocated connects.
struct DemoCatalog {
  // Notices per page, the most the client reads in one page.
  static constexpr std::int64_t noticesPerPage = 20;

  // The server ids, in directory order: the client's registration node ids.
  static const std::vector<std::string>& serverIDs();

  // The "server-directory" document (schema 1, revision 1) stamped `generatedAt`.
  static Json::Value directory(const DemoOVServer& server, std::int64_t generatedAt);
  // The "servers" list of a "device-login" reply: the same servers, port and protocol listed.
  static Json::Value loginServers(const DemoOVServer& server);

  // How many notices there are; pages are cut from them newest first.
  static std::int64_t noticeCount();
  // The "notices?offset=" page at `offset` (0 or more): at most noticesPerPage items.
  static Json::Value noticePage(std::int64_t offset);
};

}  // namespace tesk::demo
