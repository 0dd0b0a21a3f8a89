// One SSTP server as the client knows it: its id, the host and port it is reached at, and how the
// server list names it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

namespace tesk {

// A checked value: every instance passed the constructor's rules. Equal when all fields are.
class SSTPNode {
 public:
  // Throws SSTPAdmissionError(unsupportedNode) when `id` is not 1-128 ASCII letters, digits, "-"
  // or "_", or a given `catalogPort` is 0; throws the SSTP HTTPS request builder's
  // SSTPHTTPSError(invalidHost) when `host` with `port`, or the catalog endpoint (`host` when
  // not given) with `port`, cannot be carried in the SSTP request.
  SSTPNode(std::string id, std::string host, std::uint16_t port,
           std::optional<std::string> catalogEndpoint = std::nullopt,
           std::optional<std::uint16_t> catalogPort = std::nullopt);

  const std::string& id() const noexcept { return id_; }
  // The name the TLS and HTTPS layers use (SNI, certificate check, Host header).
  const std::string& host() const noexcept { return host_; }
  // The endpoint text of this server in the server list; `host` unless given.
  const std::string& catalogEndpoint() const noexcept { return catalogEndpoint_; }
  std::uint16_t port() const noexcept { return port_; }
  // The port the server list uses, when it differs from `port`.
  const std::optional<std::uint16_t>& catalogPort() const noexcept { return catalogPort_; }

  friend bool operator==(const SSTPNode&, const SSTPNode&) = default;
  // "SSTPNode(id: seoul-1, host: sstp.example, port: 443)": none of it is secret.
  friend std::ostream& operator<<(std::ostream& os, const SSTPNode& node);
  friend void PrintTo(const SSTPNode& node, std::ostream* os) { *os << node; }

 private:
  std::string id_;
  std::string host_;
  std::string catalogEndpoint_;
  std::uint16_t port_;
  std::optional<std::uint16_t> catalogPort_;
};

}  // namespace tesk
