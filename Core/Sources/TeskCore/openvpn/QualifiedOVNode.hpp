// An OpenVPN server node that passed validation: the only form in which a node is used.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// Built only through `make`, so every instance holds checked fields.
class QualifiedOVNode {
 public:
  // Checks, in order: id of 1 to 128 of [A-Za-z0-9_-]; port 1...65535; host at most 253 bytes
  // of [A-Za-z0-9][A-Za-z0-9.:-]*; tlsServerName [A-Za-z0-9][A-Za-z0-9._-]{0,252}; a host with
  // ":" must be an IPv6 address (inet_pton), any other host must pass `validDNS`; a pin is 64 hex
  // digits or 32 colon-separated hex pairs. Throws OVFailure(unqualifiedServer) on the first
  // failed check. The pin is stored without colons, in lower case.
  static QualifiedOVNode make(std::string id, std::string host, std::int64_t port,
                              std::string tlsServerName,
                              std::optional<std::string> caSHA256 = std::nullopt);

  // Labels split at "." (empty pieces kept) each non-empty, at most 63 bytes, of ASCII letters,
  // digits and "-", not starting or ending with "-". A dotted IPv4 literal passes.
  static bool validDNS(std::string_view host);

  const std::string& id() const { return id_; }
  const std::string& host() const { return host_; }
  std::int64_t port() const { return port_; }
  const std::string& tlsServerName() const { return tlsServerName_; }
  // 64 lower-case hex digits, or none when the node is not pinned.
  const std::optional<std::string>& caSHA256() const { return caSHA256_; }

  friend bool operator==(const QualifiedOVNode&, const QualifiedOVNode&) = default;
  friend std::ostream& operator<<(std::ostream& os, const QualifiedOVNode& node);

 private:
  QualifiedOVNode() = default;

  std::string id_;
  std::string host_;
  std::int64_t port_ = 0;
  std::string tlsServerName_;
  std::optional<std::string> caSHA256_;
};

}  // namespace tesk
