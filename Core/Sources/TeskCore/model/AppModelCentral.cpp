// The central-allocation sequence: up to five servers within 30 s, each attempt within 15 s.

#include "TeskCore/membership/OVCentralAllocationProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {

Async<void> AppModel::connectCentral(std::shared_ptr<OVCentralAllocationProviding>, std::string,
                                     double, bool) {
  throw OVFailure(OVFailure::Kind::unavailable);
  co_return;
}

}  // namespace tesk
