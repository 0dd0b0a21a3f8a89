// The tunnel-builder calls the engine makes to describe the tunnel it needs.
#pragma once

#include <string>

#include "ovpn/ClientTypes.hpp"

namespace ovpn {

// Called on the connect thread, in the order of runTunSetup(). A false result
// (or −1 from establish) refuses the plan and ends the session. The defaults
// accept everything but proxies and WINS servers, and establish nothing.
class TunBuilderBase {
 public:
  virtual ~TunBuilderBase() = default;

  virtual bool tun_builder_new() { return true; }
  virtual bool tun_builder_set_layer(int layer) { return layer == 3; }
  virtual bool tun_builder_set_remote_address(const std::string&, bool) { return true; }
  virtual bool tun_builder_add_address(const std::string&, int, const std::string&, bool, bool) {
    return true;
  }
  virtual bool tun_builder_reroute_gw(bool, bool, unsigned int) { return true; }
  virtual bool tun_builder_add_route(const std::string&, int, int, bool) { return true; }
  virtual bool tun_builder_exclude_route(const std::string&, int, int, bool) { return true; }
  virtual bool tun_builder_set_dns_options(const DnsOptions&) { return true; }
  // Pushed settings a tunnel may ignore: blocking an address family (AF_INET6
  // for "block-ipv6"), refusing DNS outside the tunnel, the routes' metric.
  virtual bool tun_builder_set_allow_family(int, bool) { return true; }
  virtual bool tun_builder_set_allow_local_dns(bool) { return true; }
  virtual bool tun_builder_set_route_metric_default(int) { return true; }
  // A server that pushes a proxy or a WINS server relies on it, so a builder
  // that does not install them refuses rather than run the tunnel without.
  virtual bool tun_builder_add_proxy_bypass(const std::string&) { return false; }
  virtual bool tun_builder_set_proxy_auto_config_url(const std::string&) { return false; }
  virtual bool tun_builder_set_proxy_http(const std::string&, int) { return false; }
  virtual bool tun_builder_set_proxy_https(const std::string&, int) { return false; }
  virtual bool tun_builder_add_wins_server(const std::string&) { return false; }
  virtual bool tun_builder_set_mtu(int) { return true; }
  virtual bool tun_builder_set_session_name(const std::string&) { return true; }
  // The tunnel descriptor, which the engine borrows and never closes; −1 refuses.
  virtual int tun_builder_establish() { return -1; }
  virtual bool tun_builder_persist() { return false; }
  virtual void tun_builder_teardown(bool) {}
};

}  // namespace ovpn
