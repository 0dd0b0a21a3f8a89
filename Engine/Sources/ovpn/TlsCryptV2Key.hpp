// The tls-crypt-v2 client key of a profile: Kc (four 64-byte key halves) and WKc.
#pragma once

#include <optional>
#include <string_view>

#include "ovpn/Bytes.hpp"

namespace ovpn {

struct TlsCryptV2Key {
  static constexpr std::size_t kKcSize = 256;
  static constexpr std::size_t kMaxWkcSize = 1024;

  Bytes kc;   // 256 bytes: [0,128) server-to-client key, [128,256) client-to-server key
  Bytes wkc;  // opaque, sent after the first packet; ends in its own 2-byte length

  // Decodes the PEM block labelled "OpenVPN tls-crypt-v2 client key". Refuses a
  // bad PEM, a key shorter than Kc plus a minimal WKc, and a WKc whose trailing
  // length field differs from its real size.
  static std::optional<TlsCryptV2Key> fromPem(std::string_view pem);

  // Same, from the decoded bytes (Kc followed by WKc).
  static std::optional<TlsCryptV2Key> fromBytes(ByteView raw);
};

// Decodes the base64 body of a PEM block with the given label; nullopt if the
// text is not exactly one such block (surrounding line feeds allowed).
std::optional<Bytes> decodePem(std::string_view text, std::string_view label);

}  // namespace ovpn
