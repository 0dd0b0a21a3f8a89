/*
 * Builds each link once, on first call, from the build's web host; the build stops when
 * TESK_WEB_HOST is not defined.
 */
#include "TeskCore/membership/OfficialLinks.hpp"

#ifndef TESK_WEB_HOST
#error "TESK_WEB_HOST must be set by the build"
#endif

namespace tesk {

const std::string& OfficialLinks::signup() {
  static const std::string link = std::string("https://") + TESK_WEB_HOST + "/signup";
  return link;
}

const std::string& OfficialLinks::support() {
  static const std::string link = std::string("https://") + TESK_WEB_HOST + "/#support";
  return link;
}

}  // namespace tesk
