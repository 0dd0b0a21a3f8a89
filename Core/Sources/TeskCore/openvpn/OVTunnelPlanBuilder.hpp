// Collects the engine's tunnel-builder calls into a tunnel plan and writes its JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace tesk {

// Called by the native bridge on the engine's thread only (not thread-safe). Every operation
// returns true to let the engine go on and false to refuse; all but setLayer also refuse once
// `stopRequested` reports true. A refusal fails the engine's tunnel set-up. Limits: 16 addresses,
// 256 included routes added by addRoute (rerouteGateway adds without limit), 256 excluded routes,
// 8 resolver addresses; no net30, no layer 2, no search or split-DNS domains, no encrypted or
// DNSSEC-required resolvers, resolver ports unset or 53 only.
class OVTunnelPlanBuilder {
 public:
  // The engine's resolver settings, as far as the plan looks at them.
  struct DNSAddress {
    std::string address;
    std::uint32_t port = 0;  // 0 = unset
  };
  struct DNSServer {
    enum class Security { unset, no, yes, optional };
    enum class Transport { unset, plain, https, tls };
    std::vector<DNSAddress> addresses;
    std::vector<std::string> domains;  // split-DNS domains
    std::string tlsServerName;
    Security dnssec = Security::unset;
    Transport transport = Transport::unset;
  };
  struct DNSOptions {
    std::vector<std::string> searchDomains;
    std::vector<DNSServer> servers;  // in the engine's priority order
  };

  static constexpr std::size_t maxAddresses = 16;
  static constexpr std::size_t maxRoutes = 256;
  static constexpr std::size_t maxResolvers = 8;
  static constexpr std::size_t maxPlanBytes = 65536;
  static constexpr std::int64_t defaultMTU = 1500;

  // `stopRequested` may be empty (never stopping); it is read on every operation.
  explicit OVTunnelPlanBuilder(std::function<bool()> stopRequested = {});

  // Starts a fresh plan: four empty lists and MTU 1500, no remote address.
  bool reset();
  // Only layer 3 is accepted; does not look at the stop request.
  bool setLayer(int layer);
  bool setRemoteAddress(const std::string& address, bool ipv6);
  bool addAddress(const std::string& address, int prefix, const std::string& gateway, bool ipv6,
                  bool net30);
  // Adds the default route of each family asked for ("0.0.0.0"/0, then "::"/0), without limit.
  bool rerouteGateway(bool ipv4, bool ipv6, unsigned flags);
  bool addRoute(const std::string& address, int prefix, int metric, bool ipv6);
  bool excludeRoute(const std::string& address, int prefix, int metric, bool ipv6);
  // Replaces the resolver list. A refusal keeps the addresses appended before it.
  bool setDNSOptions(const DNSOptions& options);
  bool setMTU(int mtu);
  bool setSessionName(const std::string& name);
  // Never keeps a tunnel across reconnections.
  static bool persist() { return false; }

  // The plan as compact JSON (no spaces or line breaks, object keys in ascending byte order), or
  // none when it would exceed 65536 bytes.
  std::optional<std::string> write() const;

 private:
  bool going() const { return !stopRequested_ || !stopRequested_(); }
  static Json::Value entry(const std::string& address, int prefix);

  std::function<bool()> stopRequested_;
  Json::Value plan_;
};

}  // namespace tesk
