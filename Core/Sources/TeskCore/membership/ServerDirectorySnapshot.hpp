// The member service's newest accepted copy of the server directory.
#pragma once

#include <optional>

#include "TeskCore/membership/ServerDirectory.hpp"

namespace tesk {

// Starts empty. A plain value: its owner serialises access.
struct ServerDirectorySnapshot {
  std::optional<ServerDirectory> current;

  // Keeps, replaces or refuses `directory`; a refusal leaves `current` as it was:
  // - validated() fails: its failure;
  // - nothing kept yet: stored;
  // - a lower revision or a lower generation stamp than the kept copy:
  //   MemberFailure(invalidResponse);
  // - the same revision and stamp: must be identical (servers and canonical snapshot), else
  //   MemberFailure(invalidResponse); an identical copy leaves the kept one;
  // - otherwise (neither lower, one higher): replaces the kept copy.
  void accept(const ServerDirectory& directory);
  void clear() { current.reset(); }
};

}  // namespace tesk
