/*
 * Decides which directory copy is kept: a copy must validate, its revision and generation stamp
 * may not go backwards, and an equal pair must carry identical content.
 */
#include "TeskCore/membership/ServerDirectorySnapshot.hpp"

#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk {

void ServerDirectorySnapshot::accept(const ServerDirectory& directory) {
  ServerDirectory candidate = directory.validated();
  if (!current) {
    current = std::move(candidate);
    return;
  }
  // Both must be non-lower: revision 5 with stamp 100 after a kept 4 with 200 is refused.
  if (candidate.revision < current->revision || candidate.generatedAt < current->generatedAt) {
    throw MemberFailure(MemberFailure::Kind::invalidResponse);
  }
  if (candidate.revision == current->revision && candidate.generatedAt == current->generatedAt) {
    if (candidate.servers != current->servers ||
        candidate.canonicalSnapshot != current->canonicalSnapshot) {
      throw MemberFailure(MemberFailure::Kind::invalidResponse);
    }
    return;
  }
  current = std::move(candidate);
}

}  // namespace tesk
