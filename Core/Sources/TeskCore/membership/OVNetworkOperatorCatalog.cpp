/*
 * Resolves an endpoint to an operator name from a host-keyed table. The whole text is looked up
 * first; if the endpoint is a host plus exactly one valid port, the host alone is looked up next.
 * Anything else is unregistered, and a text with several colons matches only as a whole key. The
 * configured table is built once, on first use, from the included table file.
 */
#include "TeskCore/membership/OVNetworkOperatorCatalog.hpp"

namespace tesk {

namespace {

// "1" to "65535": ASCII digits only (no sign, no blanks), leading zeros allowed.
bool isPort(std::string_view text) {
  if (text.empty()) return false;
  long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Accumulation stops once value passes 65535, so long inputs cannot overflow. For example,
    // "08080" reads as 8080, while "70000" and "0" are refused.
    if (value <= 65535) value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

const OVNetworkOperatorCatalog::Table& OVNetworkOperatorCatalog::configuredTable() {
  static const Table table{
#include "TeskCore/membership/OVNetworkOperatorTable.inc"
  };
  return table;
}

std::string_view OVNetworkOperatorCatalog::name(std::string_view endpoint) {
  return name(endpoint, configuredTable());
}

std::string_view OVNetworkOperatorCatalog::name(std::string_view endpoint, const Table& table) {
  if (auto whole = table.find(endpoint); whole != table.end()) return whole->second;
  const std::size_t colon = endpoint.find(':');
  if (colon == std::string_view::npos) return unregistered;
  const std::string_view host = endpoint.substr(0, colon);
  const std::string_view port = endpoint.substr(colon + 1);
  if (port.find(':') != std::string_view::npos || !isPort(port)) return unregistered;
  if (auto found = table.find(host); found != table.end()) return found->second;
  return unregistered;
}

}  // namespace tesk
