// libFuzzer target: the reader of an "sstp-connect" reply. Every input is either material for
// the node with well-formed credentials or a refusal as SSTPAdmissionError(invalidMaterial);
// anything else (another error, a crash, a sanitizer report) is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPAdmissionParser.hpp"

using namespace tesk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte moves the reading time: 0 to 31.75 s after the request (30 s is too late).
  const double requestedAt = 1000;
  const double now = requestedAt + data[0] / 8.0;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const SSTPNode node("seoul-01", "seoul-01.vpn.example", 443);
  try {
    const auto material = SSTPAdmissionParser::parse(reply, node, requestedAt, now);
    if (!material || material->node().id() != node.id() || material->deadline() != requestedAt + 30)
      __builtin_trap();
    if (now - requestedAt >= 30) __builtin_trap();
  } catch (const SSTPAdmissionError& error) {
    if (error.kind() != SSTPAdmissionError::invalidMaterial) __builtin_trap();
  }
  return 0;
}
