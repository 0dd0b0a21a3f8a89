// The profile the engine accepts: the fixed client template and nothing else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ovpn/TlsCryptV2Key.hpp"

namespace ovpn {

// Accepts exactly these directives, each once, one per line ending in a line
// feed: client, dev tun, proto tcp-client, remote HOST PORT, remote-cert-tls
// server, verify-x509-name NAME name, tls-version-min 1.2, reneg-sec 0,
// auth-user-pass, an inline <ca> (one or more certificates) and an inline
// <tls-crypt-v2> client key. Anything else (another directive, a comment, a
// blank line, a carriage return) is refused.
struct Profile {
  std::string remoteHost;
  std::string remotePort;
  std::string verifyName;  // the CN the server certificate must carry
  std::string caPem;
  TlsCryptV2Key tlsCryptKey;

  // nullopt with `error` set on refusal.
  static std::optional<Profile> parse(std::string_view text, std::string& error);
};

}  // namespace ovpn
