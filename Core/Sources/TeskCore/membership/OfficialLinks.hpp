// The two pages of the service's web site that the screens open.
#pragma once

#include <string>

namespace tesk {

// Both use HTTPS and the web host of the build (the TESK_WEB_HOST setting).
struct OfficialLinks {
  static const std::string& signup();   // https://<host>/signup
  static const std::string& support();  // https://<host>/#support
};

}  // namespace tesk
