/*
 * Adapts the engine's client callbacks to the service: forcedConfig builds each session's
 * settings, the tun_builder overrides feed OVTunnelPlanBuilder, and establish turns the plan into
 * text for the establish callback and takes back a descriptor and a packet bridge. Each event goes
 * through TeskOVEventMapping, whose reaction picks the code sent on and whether stop() is called.
 * The mapping's stop flag is shared: requestStop and the mapping set it, the plan builder gets a
 * check on it at construction, and establish reads it before and after the callback.
 */
#include "TeskPacketTunnel/native/TeskOVClient.hpp"

#include <atomic>

#include "TeskPacketTunnel/native/TeskOVRelay.hpp"
#include "TeskPacketTunnel/native/TeskOVTLSHostnameScope.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {
namespace {

// Read once in each forcedConfig call, so a shorter time set for tests only affects configs built
// after it. Atomic so the setter and forcedConfig need no lock.
std::atomic<int> connectTimeout{TeskOVClient::defaultConnectTimeout};

const Log& lifecycleLog() {
  static const Log instance("TeskVPN", "tunnel-lifecycle");
  return instance;
}

// Copies the engine's DNS options into the plan builder's own types. Servers come out in the order
// options.servers yields them, and the key `priority` is not copied. Each DNSSEC and transport
// value maps to the enum value of the same name.
OVTunnelPlanBuilder::DNSOptions planDNS(const ovpn::DnsOptions& options) {
  using Server = OVTunnelPlanBuilder::DNSServer;
  OVTunnelPlanBuilder::DNSOptions dns;
  for (const auto& domain : options.search_domains) dns.searchDomains.push_back(domain.domain);
  for (const auto& [priority, server] : options.servers) {
    Server out;
    for (const auto& address : server.addresses) {
      out.addresses.push_back({address.address, address.port});
    }
    for (const auto& domain : server.domains) out.domains.push_back(domain.domain);
    out.tlsServerName = server.sni;
    switch (server.dnssec) {
      case ovpn::DnsServer::Security::Unset:
        out.dnssec = Server::Security::unset;
        break;
      case ovpn::DnsServer::Security::No:
        out.dnssec = Server::Security::no;
        break;
      case ovpn::DnsServer::Security::Yes:
        out.dnssec = Server::Security::yes;
        break;
      case ovpn::DnsServer::Security::Optional:
        out.dnssec = Server::Security::optional;
        break;
    }
    switch (server.transport) {
      case ovpn::DnsServer::Transport::Unset:
        out.transport = Server::Transport::unset;
        break;
      case ovpn::DnsServer::Transport::Plain:
        out.transport = Server::Transport::plain;
        break;
      case ovpn::DnsServer::Transport::HTTPS:
        out.transport = Server::Transport::https;
        break;
      case ovpn::DnsServer::Transport::TLS:
        out.transport = Server::Transport::tls;
        break;
    }
    dns.servers.push_back(std::move(out));
  }
  return dns;
}

}  // namespace

// Every session gets the profile text plus fixed overrides: TCP only, compression off, no client
// certificate, no persistent tunnel, no DNS fallback and no retry after failed authentication.
ovpn::Config TeskOVClient::forcedConfig(std::string profile) {
  ovpn::Config config;
  config.content = std::move(profile);
  config.protoOverride = "tcp";
  config.allowUnusedAddrFamilies = "no";
  config.compressionMode = "no";
  config.guiVersion = "TeskVPN-iOS development";
  config.hwAddrOverride = "teskvpn-ios";
  config.connTimeout = connectTimeout.load();
  // No clock of its own: a stop reaches the engine through stop(), and an idle tunnel then wakes
  // the service only for its keepalive.
  config.clockTickMS = 0;
  config.disableClientCert = true;
  config.tunPersist = false;
  config.googleDnsFallback = false;
  config.retryOnAuthFailed = false;
  return config;
}

// Only 1...defaultConnectTimeout is accepted. For example, 5 sets five seconds, while 0, -1 or 30
// leave the current value, so tests can shorten the time but never lengthen it.
void TeskOVClient::setConnectTimeoutForTests(int seconds) {
  if (seconds > 0 && seconds <= defaultConnectTimeout) connectTimeout = seconds;
}

// plan_ gets a callback on the stop flag rather than its value, so it sees a stop requested later.
// mapping_ is declared before plan_, so it already exists when the builder may call the callback.
TeskOVClient::TeskOVClient(const tesk_ov_callbacks& callbacks)
    : callbacks_(callbacks), plan_([this] { return mapping_.stopRequested(); }) {}

TeskOVClient::~TeskOVClient() = default;

// The flag is set before stop(), so any builder call or establish that runs after the engine wakes
// already sees it.
void TeskOVClient::requestStop() {
  mapping_.requestStop();
  stop();
}

// Matches every statistic by name against errorFlagNames. For example, if only TCP_CONNECT_ERROR
// (bit 3) and SSL_ERROR (bit 7) are above 0, the result is 0x08 | 0x80 = 0x88.
std::uint32_t TeskOVClient::errorFlags() const {
  std::uint32_t flags = 0;
  const int count = stats_n();
  for (int index = 0; index < count; ++index) {
    const std::string name = stats_name(index);
    for (std::size_t bit = 0; bit < errorFlagNames.size(); ++bit) {
      if (name == errorFlagNames[bit] && stats_value(index) > 0) flags |= 1u << bit;
    }
  }
  return flags;
}

// Code 0 means there is nothing to report. With no event callback set, every code is dropped.
void TeskOVClient::send(std::int32_t code) {
  if (code != 0 && callbacks_.event != nullptr) callbacks_.event(callbacks_.context, code);
}

void TeskOVClient::event(const ovpn::Event& event) {
  const auto reaction = mapping_.onEvent(event.error, event.fatal, event.name);
  send(reaction.code);
  if (reaction.stopEngine) stop();
}

void TeskOVClient::log(const ovpn::LogInfo& /*log*/) {
  // The engine's log is dropped: it may quote the server's messages, and the service logs its
  // own view of the session.
}

bool TeskOVClient::pause_on_connection_timeout() {
  return false;
}

int TeskOVClient::tls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  return tesk_ov_mbedtls_ssl_setup(ssl, conf);
}

// A new plan also clears established, so a CONNECTED event before the next successful establish is
// read as a failure.
bool TeskOVClient::tun_builder_new() {
  mapping_.setEstablished(false);
  return plan_.reset();
}

bool TeskOVClient::tun_builder_set_layer(int layer) {
  return plan_.setLayer(layer);
}

bool TeskOVClient::tun_builder_set_remote_address(const std::string& address, bool ipv6) {
  return plan_.setRemoteAddress(address, ipv6);
}

bool TeskOVClient::tun_builder_add_address(const std::string& address, int prefixLength,
                                           const std::string& gateway, bool ipv6, bool net30) {
  return plan_.addAddress(address, prefixLength, gateway, ipv6, net30);
}

bool TeskOVClient::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) {
  return plan_.rerouteGateway(ipv4, ipv6, flags);
}

bool TeskOVClient::tun_builder_add_route(const std::string& address, int prefixLength, int metric,
                                         bool ipv6) {
  return plan_.addRoute(address, prefixLength, metric, ipv6);
}

bool TeskOVClient::tun_builder_exclude_route(const std::string& address, int prefixLength,
                                             int metric, bool ipv6) {
  return plan_.excludeRoute(address, prefixLength, metric, ipv6);
}

bool TeskOVClient::tun_builder_set_dns_options(const ovpn::DnsOptions& options) {
  return plan_.setDNSOptions(planDNS(options));
}

bool TeskOVClient::tun_builder_set_mtu(int mtu) {
  return plan_.setMTU(mtu);
}

bool TeskOVClient::tun_builder_set_session_name(const std::string& name) {
  return plan_.setSessionName(name);
}

// The 0x10 progress bit marks that the engine asked, even if establish then fails. The stop flag
// is checked again after the callback because a stop may arrive while it runs. A negative
// descriptor also yields -1.
int TeskOVClient::tun_builder_establish() {
  mapping_.addProgress(TeskOVEventMapping::progressEstablishAsked);
  if (mapping_.stopRequested() || callbacks_.establish == nullptr) return -1;
  const auto text = plan_.write();
  if (!text) return -1;
  tesk_ov_relay relay;
  const std::int32_t descriptor =
      callbacks_.establish(callbacks_.context, text->data(), text->size(), &relay);
  if (mapping_.stopRequested() || descriptor < 0) return -1;
  // The bridge's end and the device on this loop: a packet between them and the engine then
  // wakes no other thread. The bridge relays nowhere else, so a tunnel it cannot serve is none.
  if (relay.bridge && !relay.bridge->serveOn(bridgeLoop_)) {
    lifecycleLog().error("packet bridge could not be served on the engine's loop; tunnel refused");
    return -1;
  }
  // Established only after the descriptor is accepted and any bridge is served. A relay without a
  // bridge needs no serving.
  mapping_.setEstablished(true);
  mapping_.addProgress(TeskOVEventMapping::progressEstablished);
  return descriptor;
}

bool TeskOVClient::tun_builder_persist() {
  return OVTunnelPlanBuilder::persist();
}

// Every teardown clears established, whatever `disconnect` says.
void TeskOVClient::tun_builder_teardown(bool /*disconnect*/) {
  mapping_.setEstablished(false);
}

}  // namespace tesk
