// The two canned servers of a preview account, in the documentation address block.
#pragma once

#include <vector>

#include "TeskCore/membership/MemberServer.hpp"

namespace tesk {

struct PreviewServerCatalog {
  // "preview-kr-a" (192.0.2.10) and "preview-kr-b" (192.0.2.20), port 24443, in this order.
  // Their addresses are reserved for documentation, so a preview account reaches no server.
  static const std::vector<MemberServer>& servers();
};

}  // namespace tesk
