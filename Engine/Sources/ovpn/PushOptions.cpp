/*
 * Turns the comma-separated option lists of PUSH_REPLY messages into a PushOptions.
 * PushReplyParser::add checks the prefix, adds each message's size to a running total and hands
 * the list to parseInto. parseInto splits the list into options and words and dispatches on the
 * first word, sending dhcp-option and dns to parseDnsOption. Options from successive messages
 * accumulate in one PushOptions until a message no longer reports continuation 2. Only then is the
 * IPv4 ifconfig interpreted according to the topology. The address helpers rely on inet_pton.
 */
#include "ovpn/PushOptions.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace ovpn {
namespace {

// Keeps empty fields: "a,,b" gives "a", "", "b", and an empty input gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    out.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

// Dropping empty pieces makes repeated spaces harmless.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : split(s, ' ')) {
    if (!w.empty()) out.push_back(w);
  }
  return out;
}

// The whole text must parse as a number within [lo, hi]; from_chars accepts a leading '-' for a
// signed long, which the negative DNS priorities need.
std::optional<long> number(std::string_view s, long lo, long hi) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// "ADDR/PREFIX" for IPv6 options.
bool ipv6WithPrefix(std::string_view s, std::string& addr, int& prefix) {
  // Example: "fd00::2/64" gives the address "fd00::2" and prefix 64. A missing slash, a prefix
  // above 128 or a bad address fails.
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  addr = std::string(s.substr(0, slash));
  auto p = number(s.substr(slash + 1), 0, 128);
  if (!p || !isIpv6Address(addr)) return false;
  prefix = static_cast<int>(*p);
  return true;
}

// Words `from` on, as the option gave them (a value the builder refuses may hold spaces).
std::string wordsFrom(const std::vector<std::string_view>& w, std::size_t from) {
  // Rejoins with single spaces; the result is empty when no word follows `from`.
  std::string out;
  for (std::size_t i = from; i < w.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += w[i];
  }
  return out;
}

bool parseDnsOption(const std::vector<std::string_view>& w, PushOptions& o) {
  // dhcp-option DNS|DNS6 ADDR, DOMAIN|DOMAIN-SEARCH|ADAPTER_DOMAIN_SUFFIX NAME,
  // WINS ADDR, PROXY_HTTP|PROXY_HTTPS HOST PORT, PROXY_AUTO_CONFIG_URL URL,
  // PROXY_BYPASS HOST...; the other types (NTP, NBDD, NBT, NBS, DISABLE-NBT, ...) are ignored in
  // any form: configurations written for Windows clients push them, and nothing here uses them.
  if (w[0] == "dhcp-option") {
    if (w.size() < 2) return false;
    const std::string_view type = w[1];
    if (type == "DNS" || type == "DNS6") {
      // DNS requires an IPv4 address and DNS6 an IPv6 one; any words after the address are
      // ignored.
      if (w.size() < 3 || (type == "DNS" ? !isIpv4Address(w[2]) : !isIpv6Address(w[2]))) {
        return false;
      }
      // dhcp-option servers all go to priority 0, with port 0 meaning no port was given.
      o.dns.servers[0].addresses.push_back({std::string(w[2]), 0});
      o.dns.from_dhcp_options = true;
      o.dnsPushed = true;
    } else if (type == "DOMAIN" || type == "DOMAIN-SEARCH" || type == "ADAPTER_DOMAIN_SUFFIX") {
      if (w.size() < 3) return false;
      o.dns.search_domains.push_back({std::string(w[2])});
      o.dns.from_dhcp_options = true;
      o.dnsPushed = true;
    } else if (type == "WINS") {
      // A server that pushes a WINS server or a proxy relies on it, whatever the value's form:
      // each reaches the tunnel builder, which installs it or refuses the tunnel (a malformed
      // value is no reason to end the session differently).
      o.winsServers.push_back(wordsFrom(w, 2));
    } else if (type == "PROXY_HTTP" || type == "PROXY_HTTPS") {
      // Port 0: none given, or none readable.
      const auto port = w.size() >= 4 ? number(w[3], 1, 65535) : std::nullopt;
      (type == "PROXY_HTTP" ? o.proxyHttp : o.proxyHttps) = PushedProxy{
          w.size() >= 3 ? std::string(w[2]) : std::string(), static_cast<int>(port.value_or(0))};
    } else if (type == "PROXY_AUTO_CONFIG_URL") {
      // Set even when no URL follows, in which case the value is an empty string.
      o.proxyAutoConfigUrl = wordsFrom(w, 2);
    } else if (type == "PROXY_BYPASS") {
      for (std::size_t i = 2; i < w.size(); ++i) o.proxyBypass.emplace_back(w[i]);
    }
    return true;
  }
  // dns search-domains D...; dns server P address A[:port]...|resolve-domains D...|
  // dnssec yes|no|optional|transport plain|DoH|DoT|sni NAME
  if (w.size() >= 2 && w[1] == "search-domains") {
    for (std::size_t i = 2; i < w.size(); ++i) o.dns.search_domains.push_back({std::string(w[i])});
    o.dnsPushed = true;
    return true;
  }
  // Any other dns form with at least a second word, including a short "dns server" line, is
  // accepted and ignored; a bare "dns" fails.
  if (w.size() < 5 || w[1] != "server") return w.size() >= 2;
  // The priority must lie between -128 and 127 and selects the server entry that all following
  // words update.
  auto prio = number(w[2], -128, 127);
  if (!prio) return false;
  DnsServer& srv = o.dns.servers[static_cast<int>(*prio)];
  o.dnsPushed = true;
  if (w[3] == "address") {
    for (std::size_t i = 4; i < w.size(); ++i) {
      std::string_view a = w[i];
      unsigned port = 0;
      std::string host(a);
      // Example: "[2001:db8::1]:853" gives host 2001:db8::1 and port 853; "[::1]" keeps port 0.
      if (!a.empty() && a.front() == '[') {  // [v6]:port
        auto close = a.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(a.substr(1, close - 1));
        if (close + 1 < a.size()) {
          if (a[close + 1] != ':') return false;
          auto p = number(a.substr(close + 2), 1, 65535);
          if (!p) return false;
          port = static_cast<unsigned>(*p);
        }
      } else if (auto colon = a.find(':');
                 colon != std::string_view::npos && isIpv4Address(a.substr(0, colon))) {
        host = std::string(a.substr(0, colon));
        auto p = number(a.substr(colon + 1), 1, 65535);
        if (!p) return false;
        port = static_cast<unsigned>(*p);
      }
      if (!isIpv4Address(host) && !isIpv6Address(host)) return false;
      srv.addresses.push_back({host, port});
    }
  } else if (w[3] == "resolve-domains") {
    for (std::size_t i = 4; i < w.size(); ++i) srv.domains.push_back({std::string(w[i])});
  } else if (w[3] == "dnssec") {
    // Any value other than yes or optional means No.
    srv.dnssec = w[4] == "yes"        ? DnsServer::Security::Yes
                 : w[4] == "optional" ? DnsServer::Security::Optional
                                      : DnsServer::Security::No;
  } else if (w[3] == "transport") {
    // Any value other than DoH or DoT means Plain. An unknown word in position 3 changes nothing,
    // but dnsPushed is already set.
    srv.transport = w[4] == "DoH"   ? DnsServer::Transport::HTTPS
                    : w[4] == "DoT" ? DnsServer::Transport::TLS
                                    : DnsServer::Transport::Plain;
  } else if (w[3] == "sni") {
    srv.sni = std::string(w[4]);
  }
  return true;
}

}  // namespace

bool isIpv4Address(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  std::string s(text);
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool isIpv6Address(std::string_view text) {
  // 45 characters fit the longest IPv6 text, including the form with an embedded IPv4 address.
  if (text.empty() || text.size() > 45) return false;
  std::string s(text);
  in6_addr a{};
  return inet_pton(AF_INET6, s.c_str(), &a) == 1;
}

std::optional<int> netmaskToPrefix(std::string_view mask) {
  if (!isIpv4Address(mask)) return std::nullopt;
  std::string s(mask);
  in_addr a{};
  // Cannot fail here, because the text was validated just above.
  inet_pton(AF_INET, s.c_str(), &a);
  std::uint32_t m = ntohl(a.s_addr);
  int prefix = 0;
  while (prefix < 32 && (m & (0x80000000u >> prefix)) != 0) ++prefix;
  // The remaining bits must all be zero (a contiguous mask).
  if (prefix < 32 && (m << prefix) != 0) return std::nullopt;
  return prefix;
}

bool PushReplyParser::parseInto(std::string_view list, PushOptions& o, int& continuation,
                                std::string& error) {
  // Reset for each message; if several push-continuation options appear, the last one wins.
  continuation = 0;
  for (std::string_view opt : split(list, ',')) {
    auto w = words(opt);
    // Skips empty options, such as the one produced by a trailing comma.
    if (w.empty()) continue;
    auto bad = [&] {
      error = "bad pushed option: " + std::string(w[0]);
      return false;
    };
    const std::string_view k = w[0];
    if (k == "push-continuation") {
      if (w.size() != 2) return bad();
      auto v = number(w[1], 1, 2);
      if (!v) return bad();
      continuation = static_cast<int>(*v);
    } else if (k == "topology") {
      if (w.size() != 2) return bad();
      o.topology = std::string(w[1]);
    } else if (k == "ifconfig") {
      if (w.size() != 3 || !isIpv4Address(w[1]) || !isIpv4Address(w[2])) return bad();
      PushedAddress a;
      a.address = std::string(w[1]);
      a.gateway = std::string(w[2]);  // net30: the peer; subnet: the netmask (see finish)
      o.ipv4 = a;
    } else if (k == "route-gateway") {
      if (w.size() != 2) return bad();
      o.routeGateway = std::string(w[1]);
    } else if (k == "ifconfig-ipv6") {
      if (w.size() < 2) return bad();
      PushedAddress a;
      a.ipv6 = true;
      if (!ipv6WithPrefix(w[1], a.address, a.prefixLength)) return bad();
      if (w.size() >= 3) {
        if (!isIpv6Address(w[2])) return bad();
        a.gateway = std::string(w[2]);
      }
      o.ipv6 = a;
    } else if (k == "route") {
      if (w.size() < 2 || !isIpv4Address(w[1])) return bad();
      PushedRoute r;
      r.address = std::string(w[1]);
      // With no mask word, or the word "default", the route keeps prefix 32.
      if (w.size() >= 3 && w[2] != "default") {
        auto p = netmaskToPrefix(w[2]);
        if (!p) return bad();
        r.prefixLength = *p;
      }
      // Only a gateway word of exactly net_gateway marks an exclusion; any other gateway is
      // ignored.
      r.exclude = w.size() >= 4 && w[3] == "net_gateway";
      o.routes.push_back(r);
    } else if (k == "route-ipv6") {
      if (w.size() < 2) return bad();
      PushedRoute r;
      r.ipv6 = true;
      if (!ipv6WithPrefix(w[1], r.address, r.prefixLength)) return bad();
      r.exclude = w.size() >= 3 && w[2] == "net_gateway";
      o.routes.push_back(r);
    } else if (k == "redirect-gateway") {
      o.redirectGateway = true;
      // Unknown flag words are ignored, and the same word may set its flag more than once.
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "ipv6") o.redirectIpv6 = true;
        if (w[i] == "!ipv4") o.redirectIpv4 = false;
        if (w[i] == "def1") o.redirectFlags |= PushOptions::kRedirectDef1;
        if (w[i] == "bypass-dhcp") o.redirectFlags |= PushOptions::kRedirectBypassDhcp;
        if (w[i] == "block-local") o.redirectFlags |= PushOptions::kRedirectBlockLocal;
        if (w[i] == "local") o.redirectFlags |= PushOptions::kRedirectLocal;
      }
    } else if (k == "dhcp-option" || k == "dns") {
      if (!parseDnsOption(w, o)) return bad();
    } else if (k == "block-ipv6") {
      o.blockIpv6 = true;
    } else if (k == "block-outside-dns") {
      o.blockOutsideDns = true;
    } else if (k == "route-metric") {
      auto v = w.size() == 2 ? number(w[1], 0, 0x7fffffff) : std::nullopt;
      if (!v) return bad();
      o.routeMetric = static_cast<int>(*v);
    } else if (k == "tun-mtu") {
      auto v = w.size() == 2 ? number(w[1], 576, 65535) : std::nullopt;
      if (!v) return bad();
      o.tunMtu = static_cast<int>(*v);
    } else if (k == "peer-id") {
      // The upper bound is 0xfffffe.
      auto v = w.size() == 2 ? number(w[1], 0, 0xfffffe) : std::nullopt;
      if (!v) return bad();
      o.peerId = static_cast<std::uint32_t>(*v);
    } else if (k == "cipher") {
      if (w.size() != 2) return bad();
      o.cipher = std::string(w[1]);
    } else if (k == "protocol-flags") {
      for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "cc-exit") o.ccExit = true;
        if (w[i] == "tls-ekm") o.tlsEkm = true;
      }
    } else if (k == "key-derivation") {
      if (w.size() == 2 && w[1] == "tls-ekm") o.tlsEkm = true;
    } else if (k == "ping" || k == "ping-restart" || k == "inactive") {
      // The range is 0 to 604800 seconds (one week), and any words after the value are ignored.
      auto v = w.size() >= 2 ? number(w[1], 0, 86400 * 7) : std::nullopt;
      if (!v) return bad();
      int n = static_cast<int>(*v);
      (k == "ping" ? o.ping : k == "ping-restart" ? o.pingRestart : o.inactive) = n;
    } else if (k == "auth-token") {
      if (w.size() != 2) return bad();
      o.authToken = std::string(w[1]);
    } else if (k == "comp-lzo" || k == "compress") {
      // Stores the option with its original spacing, not the rejoined words. Options not matched
      // by any branch fall through and are ignored.
      o.compression = std::string(opt);
    }
  }
  return true;
}

PushReplyParser::Result PushReplyParser::add(std::string_view message) {
  constexpr std::string_view kPrefix = "PUSH_REPLY";
  // substr clamps, so a message shorter than the prefix simply fails the comparison.
  if (message.substr(0, kPrefix.size()) != kPrefix) {
    error_ = "not a PUSH_REPLY";
    return Result::Malformed;
  }
  // Counts whole messages, prefix included, summed across every add call on this parser.
  total_ += message.size();
  if (total_ > kMaxTotal) {
    error_ = "pushed options exceed " + std::to_string(kMaxTotal) + " bytes";
    return Result::Malformed;
  }
  std::string_view list = message.substr(kPrefix.size());
  if (!list.empty() && list.front() == ',') list.remove_prefix(1);
  int continuation = 0;
  if (!parseInto(list, options_, continuation, error_)) return Result::Malformed;
  // options_ keeps what has been parsed so far; the IPv4 address stays uninterpreted until the
  // final message.
  if (continuation == 2) return Result::NeedMore;
  // Interpret ifconfig by topology once the whole list is known.
  if (options_.ipv4) {
    PushedAddress& a = options_.ipv4.value();
    if (options_.topology == "subnet") {
      auto p = netmaskToPrefix(a.gateway);
      if (!p) {
        error_ = "bad pushed option: ifconfig netmask";
        return Result::Malformed;
      }
      a.prefixLength = *p;
      a.gateway = options_.routeGateway;
      a.net30 = false;
    } else {
      // net30 and p2p: the second word is the remote end of a point-to-point link.
      a.prefixLength = 30;
      a.net30 = options_.topology == "net30";
      if (!a.net30) a.prefixLength = 32;
    }
  }
  return Result::Complete;
}

}  // namespace ovpn
