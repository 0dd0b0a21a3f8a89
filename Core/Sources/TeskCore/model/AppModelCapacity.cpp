// The capacity-aware and the plain per-server connection sequences.

#include "TeskCore/membership/OVAdmissionProviding.hpp"
#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {

Async<void> AppModel::connectCapacityAware(std::shared_ptr<OVAdmissionProviding>, std::string, bool,
                                           std::vector<std::string>, double) {
  throw OVFailure(OVFailure::Kind::unavailable);
  co_return;
}

Async<void> AppModel::connectPlain(std::shared_ptr<OVAdmissionProviding>,
                                   std::vector<std::string>) {
  throw OVFailure(OVFailure::Kind::unavailable);
  co_return;
}

}  // namespace tesk
