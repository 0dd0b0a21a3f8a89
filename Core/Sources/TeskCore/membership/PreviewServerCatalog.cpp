/*
 * Holds the two canned preview servers in a static list built once on first use, so every preview
 * session gets the same servers in the same order.
 */
#include "TeskCore/membership/PreviewServerCatalog.hpp"

namespace tesk {

const std::vector<MemberServer>& PreviewServerCatalog::servers() {
  static const std::vector<MemberServer> servers = {
      MemberServer{"preview-kr-a", "서울 #01 · 화면 시험", "대한민국", "192.0.2.10",
                   std::vector<std::int64_t>{24443}, std::nullopt},
      MemberServer{"preview-kr-b", "서울 #02 · 화면 시험", "대한민국", "192.0.2.20",
                   std::vector<std::int64_t>{24443}, std::nullopt},
  };
  return servers;
}

}  // namespace tesk
