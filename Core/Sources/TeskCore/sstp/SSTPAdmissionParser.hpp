// The strict reader of an "sstp-connect" reply.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "TeskCore/sstp/SSTPAdmissionMaterial.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"

namespace tesk {

struct SSTPAdmissionParser {
  static constexpr std::size_t maximumReplyBytes = 8192;
  static constexpr std::size_t maximumCredentialBytes = 128;

  // The material of a reply to a request for `node` sent at `requestedAt` and read at `now`
  // (monotonic seconds); its deadline is `requestedAt` + 30. Every refusal throws
  // SSTPAdmissionError(invalidMaterial), for any of: data empty or over 8192 bytes; either time
  // not finite, `requestedAt` after `now`, or `now` 30 s or more after `requestedAt`; data not a
  // flat object of strings (SSTPFlatJSONObject); keys other than exactly "serverId",
  // "transport", "identity" and "secret"; "serverId" not the node's id; "transport" not "sstp";
  // "identity" or "secret" not 1-128 bytes of printable ASCII without space (33-126); the PPP
  // credentials refusing them.
  static std::shared_ptr<SSTPAdmissionMaterial> parse(std::string_view data, const SSTPNode& node,
                                                      double requestedAt, double now);
};

}  // namespace tesk
