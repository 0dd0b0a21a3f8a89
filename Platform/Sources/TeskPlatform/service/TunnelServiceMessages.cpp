/*
 * Lists every version-1 capability for a client's hello, and gives the "type" text of a request or
 * reply by looking up its variant alternative index in a table.
 */
#include "TeskPlatform/service/TunnelServiceMessages.hpp"

namespace tesk::platform {

namespace tunnelservice {
std::vector<std::string> allCapabilities() {
  return {capConfigurations, capTunnel, capStatusEvents, capProviderMessages, capRefusals};
}
}  // namespace tunnelservice

const char* typeName(const ServiceRequest& request) {
  static constexpr const char* names[] = {
      "listConfigurations",  "saveConfiguration", "removeConfiguration", "start", "stop", "status",
      "lastDisconnectError", "providerMessage"};
  // The table's length must equal the variant's alternative count or compilation fails; keeping
  // the names in the same order as the alternatives is up to the editor.
  static_assert(std::size(names) == std::variant_size_v<ServiceRequest>);
  return names[request.index()];
}

const char* typeName(const ServiceReply& reply) {
  static constexpr const char* names[] = {
      "configurations",      "configurationSaved", "done", "status",
      "lastDisconnectError", "providerMessage",    "error"};
  static_assert(std::size(names) == std::variant_size_v<ServiceReply>);
  return names[reply.index()];
}

}  // namespace tesk::platform
