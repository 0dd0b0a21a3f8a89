/*
 * Turns raw server-node fields into a QualifiedOVNode, rejecting any that break the allowed
 * alphabets, lengths or port range. Each helper checks one field's syntax. make() applies them in
 * a fixed order and throws OVFailure(unqualifiedServer) at the first failure. A supplied CA pin is
 * reduced to bare lower-case hex.
 */
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ostream>

#include "TeskCore/openvpn/OVFailure.hpp"

namespace tesk {

namespace {

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ^[A-Za-z0-9_-]{1,128}$
bool validID(std::string_view id) {
  // For example, a 0-byte or 129-byte id fails.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!isAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9.:-]*$
bool validHostAlphabet(std::string_view host) {
  // Because the first character must be alphanumeric, an IPv6 literal starting with a colon, such
  // as "::1", is rejected here.
  if (host.empty() || !isAsciiAlnum(host.front())) return false;
  for (char c : host.substr(1)) {
    if (!isAsciiAlnum(c) && c != '.' && c != ':' && c != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,252}$
bool validTLSServerName(std::string_view name) {
  if (name.empty() || name.size() > 253 || !isAsciiAlnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

bool isIPv6(const std::string& host) {
  in6_addr address{};
  // inet_pton returns 1 only for a complete, valid IPv6 text form.
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

// ^[A-Fa-f0-9]{64}$ or ^(?:[A-Fa-f0-9]{2}:){31}[A-Fa-f0-9]{2}$; returns the bare lower-case
// digits or none.
std::optional<std::string> normalisedPin(std::string_view pin) {
  std::string digits;
  if (pin.find(':') != std::string_view::npos) {
    // 32 hex pairs joined by 31 colons make 95 characters.
    if (pin.size() != 32 * 3 - 1) return std::nullopt;
    for (std::size_t i = 0; i < pin.size(); ++i) {
      // Positions 2, 5, 8 and so on up to 92 must be colons; the 64 characters between them are
      // collected as digits.
      if (i % 3 == 2) {
        if (pin[i] != ':') return std::nullopt;
      } else {
        if (!isHexDigit(pin[i])) return std::nullopt;
        digits.push_back(pin[i]);
      }
    }
  } else {
    if (pin.size() != 64) return std::nullopt;
    for (char c : pin) {
      if (!isHexDigit(c)) return std::nullopt;
    }
    digits = pin;
  }
  // Upper-case digits are folded so that equal pins compare equal; "AB" becomes "ab".
  for (char& c : digits) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return digits;
}

[[noreturn]] void unqualified() {
  throw OVFailure(OVFailure::Kind::unqualifiedServer);
}

}  // namespace

bool QualifiedOVNode::validDNS(std::string_view host) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!isAsciiAlnum(c) && c != '-') return false;
    }
    // A trailing dot yields an empty last label, so "example.com." is rejected by the empty check
    // above.
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

QualifiedOVNode QualifiedOVNode::make(std::string id, std::string host, std::int64_t port,
                                      std::string tlsServerName,
                                      std::optional<std::string> caSHA256) {
  if (!validID(id)) unqualified();
  if (port < 1 || port > 65535) unqualified();
  if (host.size() > 253) unqualified();
  if (!validHostAlphabet(host)) unqualified();
  if (!validTLSServerName(tlsServerName)) unqualified();
  if (host.find(':') != std::string::npos) {
    if (!isIPv6(host)) unqualified();
  } else if (!validDNS(host)) {
    unqualified();
  }
  std::optional<std::string> pin;
  if (caSHA256) {
    pin = normalisedPin(*caSHA256);
    // A malformed pin rejects the node; an absent pin simply leaves it unpinned.
    if (!pin) unqualified();
  }
  QualifiedOVNode node;
  node.id_ = std::move(id);
  node.host_ = std::move(host);
  node.port_ = port;
  node.tlsServerName_ = std::move(tlsServerName);
  node.caSHA256_ = std::move(pin);
  return node;
}

std::ostream& operator<<(std::ostream& os, const QualifiedOVNode& node) {
  os << "QualifiedOVNode(" << node.id_ << ", " << node.host_ << ":" << node.port_ << ", "
     << node.tlsServerName_;
  if (node.caSHA256_) os << ", pinned";
  return os << ")";
}

}  // namespace tesk
