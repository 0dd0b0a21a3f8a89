/*
 * Parses the tls-crypt-v2 client key. decodePem accepts exactly one PEM block with the given label
 * and base64-decodes its body. fromBytes splits the result into the 256-byte Kc and the WKc,
 * accepting WKc only when its last two bytes, read big-endian, equal its whole length.
 */
#include "ovpn/TlsCryptV2Key.hpp"

#include <mbedtls/base64.h>

#include <string>

namespace ovpn {

std::optional<Bytes> decodePem(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  while (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Leaves room for both markers plus the line feeds after BEGIN and before END.
  if (text.size() < begin.size() + end.size() + 2) return std::nullopt;
  if (text.substr(0, begin.size()) != begin || text.substr(text.size() - end.size()) != end) {
    return std::nullopt;
  }
  std::string_view body = text.substr(begin.size(), text.size() - begin.size() - end.size());
  // The line feed is the only accepted separator; a carriage return fails the character check
  // below.
  if (body.empty() || body.front() != '\n' || body.back() != '\n') return std::nullopt;
  std::string b64;
  for (char c : body) {
    if (c == '\n') continue;
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=';
    if (!ok) return std::nullopt;
    b64.push_back(c);
  }
  if (b64.empty()) return std::nullopt;
  std::size_t outLen = 0;
  // Base64 output is always shorter than its input, so b64.size() bytes are enough.
  Bytes out(b64.size());
  if (mbedtls_base64_decode(out.data(), out.size(), &outLen,
                            reinterpret_cast<const unsigned char*>(b64.data()), b64.size()) != 0) {
    return std::nullopt;
  }
  out.resize(outLen);
  return out;
}

std::optional<TlsCryptV2Key> TlsCryptV2Key::fromBytes(ByteView raw) {
  // WKc = tag (32) + at least one cipher block's worth of key data + length (2).
  if (raw.size() < kKcSize + 34 + 1) return std::nullopt;
  ByteView wkc = raw.subspan(kKcSize);
  if (wkc.size() > kMaxWkcSize) return std::nullopt;
  // Example: a 290-byte WKc must end in 0x01 0x22.
  std::size_t declared = static_cast<std::size_t>(wkc[wkc.size() - 2] << 8 | wkc[wkc.size() - 1]);
  if (declared != wkc.size()) return std::nullopt;
  TlsCryptV2Key key;
  key.kc.assign(raw.begin(), raw.begin() + kKcSize);
  key.wkc.assign(wkc.begin(), wkc.end());
  return key;
}

std::optional<TlsCryptV2Key> TlsCryptV2Key::fromPem(std::string_view pem) {
  auto raw = decodePem(pem, "OpenVPN tls-crypt-v2 client key");
  if (!raw) return std::nullopt;
  return fromBytes(*raw);
}

}  // namespace ovpn
