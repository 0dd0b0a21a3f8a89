// The stage a login has reached, reported through a login's progress callback.
#pragma once

namespace tesk {

enum class MemberLoginStage { idle, authenticating, loadingDirectory, ready, failed, empty };

}  // namespace tesk
