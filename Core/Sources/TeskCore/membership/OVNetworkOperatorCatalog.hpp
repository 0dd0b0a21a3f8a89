// Looks up the network operator (carrier) hosting a server, by the server's address.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tesk {

struct OVNetworkOperatorCatalog {
  using Table = std::map<std::string, std::string, std::less<>>;

  // Shown for every endpoint the table does not know.
  static constexpr std::string_view unregistered = "통신사 미등록";

  // The operator of a "host" or "host:port" endpoint (port 1 to 65535 in decimal), or
  // `unregistered`. Exact text comparison: no trimming, case folding or name resolution.
  static std::string_view name(std::string_view endpoint);
  static std::string_view name(std::string_view endpoint, const Table& table);

  // The deployment's table (dotted IPv4 address -> operator name), from the build settings
  // TESK_OPERATOR_PRIMARY_* and TESK_OPERATOR_SECONDARY_*.
  static const Table& configuredTable();
};

}  // namespace tesk
