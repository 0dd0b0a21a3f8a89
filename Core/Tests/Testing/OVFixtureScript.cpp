/*
 * Wraps the fixture script and shell probes for the tests that bring the OpenVPN fixture up
 * themselves. Every command runs through popen, which uses /bin/sh, and its standard output is
 * collected whole. Callers check ovFixtureUnavailableReason before ovFixtureUp, which copies the
 * script's KEY=VALUE lines into the caller's map. ovFixtureDown ignores the command's outcome.
 */
#include "Testing/OVFixtureScript.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>

namespace tesk::testing {

std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  // Each embedded quote closes the quoted run, adds a backslash-escaped quote and reopens the run,
  // so it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string runShell(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  std::array<char, 4096> buffer{};
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  // pclose returns the wait status, so only a command that exited with 0 gives 0. A failed popen
  // reports -1 instead.
  status = ::pclose(pipe);
  return out;
}

std::string runShell(const std::string& command) {
  int status = 0;
  return runShell(command, status);
}

std::optional<std::string> ovFixtureUnavailableReason() {
  if (::geteuid() != 0) return "needs root (network namespaces)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  int status = 0;
  // The && chain gives a nonzero status if either tool cannot be found.
  runShell("command -v openvpn >/dev/null 2>&1 && command -v ip >/dev/null 2>&1", status);
  if (status != 0) return "needs openvpn and iproute2";
  return std::nullopt;
}

bool ovFixtureUp(const std::string& script, const std::string& name, int ttlSeconds,
                 std::map<std::string, std::string>& env, std::string& output) {
  int status = 0;
  output = runShell(
      shellQuote(script) + " up --name " + name + " --ttl " + std::to_string(ttlSeconds) + " 2>&1",
      status);
  if (status != 0) return false;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    // The line is split at its first '=' only, so a value may itself contain '='. A repeated key
    // keeps its last value, and lines without '=' are skipped. Because of the 2>&1 above, stderr
    // lines take part too.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

void ovFixtureDown(const std::string& script, const std::string& name) {
  int status = 0;
  runShell(shellQuote(script) + " down --name " + name + " >/dev/null 2>&1", status);
}

}  // namespace tesk::testing
