// Recovery after an interruption: a reconnect after a network transition, or a failover.

#include "TeskCore/model/AppModel.hpp"

namespace tesk {

void AppModel::recoverAfterNetworkTransition() {}

Async<void> AppModel::runTransitionRecovery(std::shared_ptr<AppModel>, std::string, std::string) {
  co_return;
}

void AppModel::scheduleRecovery(OVInterruption) {}

Async<void> AppModel::runFailover(std::weak_ptr<AppModel>, std::shared_ptr<OVConnectionCoordinator>,
                                  std::vector<std::string>) {
  co_return;
}

}  // namespace tesk
