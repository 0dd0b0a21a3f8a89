// The native session's engine client: forced settings, event mapping, tunnel plan, stop by tick.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "TeskCore/openvpn/OVTunnelPlanBuilder.hpp"
#include "TeskPacketTunnel/native/TeskOVEventMapping.hpp"
#include "TeskPacketTunnel/native/TeskOVNative.h"
#include "ovpn/Client.hpp"

namespace tesk {

// Every override runs on the thread inside connect(). The tunnel-builder calls collect the plan
// (OVTunnelPlanBuilder, which refuses what the service will not install) and refuse once a stop
// was requested; establish writes the plan, hands it to the establish callback and gives the
// engine the descriptor it returns (borrowed: the engine never closes it); the packet bridge the
// callback hands over with it is served on the engine's loop from then on, and establish fails
// (the engine reports a tunnel setup failure) when it cannot be. Events are read by
// TeskOVEventMapping and passed on through the event callback. A requested stop reaches the
// engine at once: every path that requests one (requestStop(), an event's reaction) calls stop().
class TeskOVClient final : public ovpn::Client {
 public:
  // The engine statistics behind the error bit mask, bit 0 first.
  static constexpr std::array<std::string_view, 19> errorFlagNames = {
      "NETWORK_RECV_ERROR", "NETWORK_EOF_ERROR", "NETWORK_SEND_ERROR",  "TCP_CONNECT_ERROR",
      "HANDSHAKE_TIMEOUT",  "KEEPALIVE_TIMEOUT", "CONNECTION_TIMEOUT",  "SSL_ERROR",
      "CERT_VERIFY_FAIL",   "TLS_AUTH_FAIL",     "TLS_CRYPT_META_FAIL", "HMAC_ERROR",
      "TUN_READ_ERROR",     "TUN_WRITE_ERROR",   "TUN_FRAMING_ERROR",   "TUN_SETUP_FAILED",
      "TCP_SIZE_ERROR",     "KEY_STATE_ERROR",   "DECRYPT_ERROR"};

  // The settings forced on every session besides the profile text.
  static ovpn::Config forcedConfig(std::string profile);
  // How long a session may take to connect: `defaultConnectTimeout` unless the service's test
  // mode set a shorter time before any session (for tests of a server that never answers).
  static constexpr int defaultConnectTimeout = 20;
  static void setConnectTimeoutForTests(int seconds);

  explicit TeskOVClient(const tesk_ov_callbacks& callbacks);
  ~TeskOVClient() override;

  TeskOVEventMapping& mapping() noexcept { return mapping_; }
  const TeskOVEventMapping& mapping() const noexcept { return mapping_; }

  // Sets the stop flag and hands the stop to the engine, which ends the session at once. Any
  // thread, any time.
  void requestStop();

  // Bit n set when the statistic errorFlagNames[n] is above 0. Reads the statistics without a
  // lock: call when connect() is not running.
  std::uint32_t errorFlags() const;

  void event(const ovpn::Event& event) override;
  void log(const ovpn::LogInfo& log) override;
  bool pause_on_connection_timeout() override;
  int tls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) override;

  bool tun_builder_new() override;
  bool tun_builder_set_layer(int layer) override;
  bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
  bool tun_builder_add_address(const std::string& address, int prefixLength,
                               const std::string& gateway, bool ipv6, bool net30) override;
  bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
  bool tun_builder_add_route(const std::string& address, int prefixLength, int metric,
                             bool ipv6) override;
  bool tun_builder_exclude_route(const std::string& address, int prefixLength, int metric,
                                 bool ipv6) override;
  bool tun_builder_set_dns_options(const ovpn::DnsOptions& options) override;
  bool tun_builder_set_mtu(int mtu) override;
  bool tun_builder_set_session_name(const std::string& name) override;
  int tun_builder_establish() override;
  bool tun_builder_persist() override;
  void tun_builder_teardown(bool disconnect) override;

 private:
  // The engine's loop as the packet bridge serves on it.
  class BridgeLoop final : public OVPacketBridge::Loop {
   public:
    explicit BridgeLoop(ovpn::Client& client) : client_(client) {}
    bool watch(int fd, std::function<void()> ready) override {
      return client_.watch_descriptor(fd, std::move(ready));
    }
    bool whenWritable(int fd, std::function<void()> ready) override {
      return client_.when_descriptor_writable(fd, std::move(ready));
    }
    void unwatch(int fd) override { client_.unwatch_descriptor(fd); }
    void fed() override { client_.tunnel_descriptor_fed(); }
    void enginePeer(int fd) override { client_.tunnel_peer_descriptor(fd); }

   private:
    ovpn::Client& client_;
  };

  void send(std::int32_t code);

  tesk_ov_callbacks callbacks_;
  TeskOVEventMapping mapping_;
  OVTunnelPlanBuilder plan_;
  BridgeLoop bridgeLoop_{*this};
};

}  // namespace tesk
