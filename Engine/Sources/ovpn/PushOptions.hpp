// The options a server pushes (PUSH_REPLY), parsed into the values we use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovpn/ClientTypes.hpp"

namespace ovpn {

struct PushedRoute {
  std::string address;
  int prefixLength = 32;
  bool ipv6 = false;
  bool exclude = false;  // gateway "net_gateway": a route that bypasses the tunnel

  bool operator==(const PushedRoute&) const = default;
};

struct PushedAddress {
  std::string address;
  int prefixLength = 32;
  std::string gateway;
  bool ipv6 = false;
  bool net30 = false;

  bool operator==(const PushedAddress&) const = default;
};

struct PushedProxy {
  std::string host;  // as pushed; may be empty
  int port = 0;      // 0: the server gave none, or none readable

  bool operator==(const PushedProxy&) const = default;
};

struct PushOptions {
  std::string topology = "net30";  // the server's default when it pushes none
  std::optional<PushedAddress> ipv4;
  std::optional<PushedAddress> ipv6;
  std::string routeGateway;
  std::vector<PushedRoute> routes;
  bool redirectGateway = false;
  bool redirectIpv4 = true;   // "!ipv4" clears it
  bool redirectIpv6 = false;  // "ipv6" sets it
  unsigned redirectFlags = 0;
  DnsOptions dns;
  bool dnsPushed = false;
  bool blockIpv6 = false;        // "block-ipv6"
  bool blockOutsideDns = false;  // "block-outside-dns"
  std::optional<int> routeMetric;
  // dhcp-option PROXY_BYPASS, PROXY_AUTO_CONFIG_URL, PROXY_HTTP, PROXY_HTTPS, WINS, kept in
  // whatever form they came: the tunnel builder installs or refuses them.
  std::vector<std::string> proxyBypass;
  std::optional<std::string> proxyAutoConfigUrl;
  std::optional<PushedProxy> proxyHttp;
  std::optional<PushedProxy> proxyHttps;
  std::vector<std::string> winsServers;
  std::optional<int> tunMtu;
  std::optional<std::uint32_t> peerId;
  std::string cipher;
  bool ccExit = false;
  bool tlsEkm = false;
  std::optional<int> ping;
  std::optional<int> pingRestart;
  std::optional<int> inactive;
  std::optional<std::string> authToken;
  std::optional<std::string> compression;  // the option text that asked for compression

  // Flag bits passed to tun_builder_reroute_gw.
  static constexpr unsigned kRedirectDef1 = 1u << 0;
  static constexpr unsigned kRedirectBypassDhcp = 1u << 1;
  static constexpr unsigned kRedirectBlockLocal = 1u << 2;
  static constexpr unsigned kRedirectLocal = 1u << 3;
};

// Accumulates PUSH_REPLY messages until the last one ("push-continuation 1",
// or none): the one entry point for the first reply and for later ones (each
// later reply gets a fresh parser). Unknown options are ignored; a malformed
// value of a known one fails the whole reply, and so does a reply whose
// messages together exceed kMaxTotal bytes (a server that never ends its
// continuations).
class PushReplyParser {
 public:
  static constexpr std::size_t kMaxTotal = 64 * 1024;

  enum class Result { NeedMore, Complete, Malformed };

  // `message` is the whole control message, starting with "PUSH_REPLY".
  Result add(std::string_view message);
  const PushOptions& options() const { return options_; }
  const std::string& error() const { return error_; }

 private:
  static bool parseInto(std::string_view list, PushOptions& into, int& continuation,
                        std::string& error);

  PushOptions options_;
  std::string error_;
  std::size_t total_ = 0;
};

// Address text helpers shared with tests.
std::optional<int> netmaskToPrefix(std::string_view mask);
bool isIpv4Address(std::string_view text);
bool isIpv6Address(std::string_view text);

}  // namespace ovpn
