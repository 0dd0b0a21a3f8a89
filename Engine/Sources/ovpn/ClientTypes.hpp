// The value types of the engine's client surface (configuration, credentials,
// status, events, DNS options).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace ovpn {

struct Config {
  std::string content;                  // the profile text
  std::string protoOverride;            // "tcp" or empty
  std::string allowUnusedAddrFamilies;  // "no"
  std::string compressionMode;          // "no": no compression framing at all
  std::string guiVersion;               // sent as IV_GUI_VER
  std::string hwAddrOverride;           // sent as IV_HWADDR
  int connTimeout = 20;                 // seconds until CONNECTED, 0 = none
  unsigned clockTickMS = 0;             // period of clock_tick(), 0 = none
  bool disableClientCert = true;
  bool tunPersist = false;
  bool googleDnsFallback = false;
  bool retryOnAuthFailed = false;
  // Linux addition: SO_MARK for the transport socket (0 = leave unset), so the
  // platform can route the engine's own traffic around the tunnel.
  unsigned socketMark = 0;
  // Linux addition: offer data-channel keys by TLS keying-material export
  // (the default). Off, the server derives them with key method 2's PRF.
  bool tlsKeyExport = true;
};

struct EvalConfig {
  bool error = false;
  std::string message;
  std::string remoteHost;
  std::string remotePort;
};

struct ProvideCreds {
  std::string username;
  std::string password;
};

struct Status {
  bool error = false;
  std::string status;
  std::string message;
};

struct Event {
  bool error = false;
  bool fatal = false;
  std::string name;
  std::string info;
};

struct LogInfo {
  std::string text;
};

struct DnsAddress {
  std::string address;
  unsigned port = 0;  // 0 = unset
  bool operator==(const DnsAddress&) const = default;
};

struct DnsDomain {
  std::string domain;
  bool operator==(const DnsDomain&) const = default;
};

struct DnsServer {
  enum class Security { Unset, No, Yes, Optional };
  enum class Transport { Unset, Plain, HTTPS, TLS };
  std::vector<DnsAddress> addresses;
  std::vector<DnsDomain> domains;
  Security dnssec = Security::Unset;
  Transport transport = Transport::Unset;
  std::string sni;
  bool operator==(const DnsServer&) const = default;
};

struct DnsOptions {
  std::vector<DnsDomain> search_domains;
  std::map<int, DnsServer> servers;  // by priority, ascending
  bool from_dhcp_options = false;
  bool operator==(const DnsOptions&) const = default;
};

}  // namespace ovpn
