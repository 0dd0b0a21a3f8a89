/*
 * Finds the profile's single verify-x509-name line and returns its host, refusing any profile
 * where that line is missing, repeated, unterminated or malformed.
 */
#include "TeskPacketTunnel/native/TeskOVSession.hpp"

namespace {

bool hostnameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> TeskOVSession::expectedHostname(std::string_view profile) {
  constexpr std::string_view marker = "\nverify-x509-name ";
  constexpr std::string_view suffix = " name";
  constexpr std::size_t maxHostname = 253;
  const auto at = profile.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // Searching again from one past the first match catches any second occurrence.
  if (profile.find(marker, at + 1) != std::string_view::npos) return std::nullopt;
  const auto start = at + marker.size();
  const auto end = profile.find('\n', start);
  if (end == std::string_view::npos) return std::nullopt;
  const auto line = profile.substr(start, end - start);
  // With "x name" the host is "x"; a line of just " name" equals the suffix length and is refused,
  // so the host is never empty.
  if (line.size() <= suffix.size() || !line.ends_with(suffix)) return std::nullopt;
  const auto host = line.substr(0, line.size() - suffix.size());
  if (host.size() > maxHostname) return std::nullopt;
  for (char c : host) {
    if (!hostnameCharacter(c)) return std::nullopt;
  }
  return std::string(host);
}
