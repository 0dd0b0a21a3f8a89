/*
 * Builds the fixed node list on first call and returns that same vector every time.
 */
#include "TeskCore/membership/AppleOVCapabilities.hpp"

namespace tesk {

const std::vector<std::string>& AppleOVCapabilities::registrationNodeIDs() {
  static const std::vector<std::string> ids{"seoul-01", "seoul-02", "seoul-03", "seoul-04",
                                            "seoul-05"};
  return ids;
}

}  // namespace tesk
