// The service's validated server list with the OpenVPN endpoints admission may use.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TeskCore/membership/MemberServer.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

namespace tesk {

// Never changes once decoded. Equality over every field.
struct ServerDirectory {
  struct Endpoint {
    std::string host;
    std::int64_t port = 0;
    std::string tlsName;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
  };
  struct Transports {
    std::optional<Endpoint> openvpn;  // an "sstp" endpoint is validated but not kept
    friend bool operator==(const Transports&, const Transports&) = default;
  };
  struct Entry {
    std::string id;
    std::string name;
    std::string country;
    Transports transports;
    std::optional<bool> online;  // absent: the document does not say (counts as online)
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  static constexpr std::size_t maximumBytes = 262144;
  static constexpr std::size_t maximumDepth = 12;  // levels below the top object
  static constexpr std::size_t maximumArrayElements = 100;

  std::int64_t schemaVersion = 1;
  std::int64_t revision = 0;
  std::int64_t generatedAt = 0;
  std::int64_t refreshAfterSeconds = 30;
  std::int64_t maxCacheAgeSeconds = 300;
  // Compact JSON with sorted keys of the accepted document; set by decode(), never read from
  // the document. Only compared with the snapshot of another copy.
  std::optional<std::string> canonicalSnapshot;
  std::vector<Entry> servers;

  // Decodes a "server-directory" document, refusing it whole at the first broken rule: bytes
  // (at most 262144, UTF-8), the JSON reader's own failures (JsonError), nesting (12 levels
  // below the top) and array lengths (100), exact key sets, integer-only numbers, endpoint
  // shapes -> MemberFailure(invalidResponse); an endpoint that is no valid OpenVPN node ->
  // OVFailure(unqualifiedServer); then validated().
  static ServerDirectory decode(std::string_view bytes);

  // Returns the directory unchanged, or throws MemberFailure(invalidResponse) (fixed values,
  // at most 100 servers, distinct ids, id "^[a-z][a-z0-9-]{0,49}$", name 1 to 80 UTF-16 units,
  // country 1 to 80 UTF-8 bytes) or OVFailure(unqualifiedServer) (an OpenVPN endpoint that is
  // not a valid node). Offline entries are validated all the same.
  ServerDirectory validated() const;

  // The OpenVPN nodes of the entries that are not offline and have an OpenVPN endpoint, in
  // directory order, unpinned. Throws OVFailure(unqualifiedServer) when one does not qualify.
  std::vector<QualifiedOVNode> centralOVNodes() const;

  // For the same entries: a server row for each entry that one of `nodes` describes exactly
  // (id, host, port and TLS name equal) and that node is pinned; others are left out.
  std::vector<MemberServer> qualifiedServers(const std::vector<QualifiedOVNode>& nodes) const;

  // Whether `id` matches "^[a-z][a-z0-9-]{0,49}$".
  static bool isValidServerID(std::string_view id);

  friend bool operator==(const ServerDirectory&, const ServerDirectory&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ServerDirectory& directory);
};

}  // namespace tesk
