// Runs scripts/ovpn-fixture (the OpenVPN test server in network namespaces) and shell commands
// for the tests that bring it up themselves.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tesk::testing {

// `text` in single quotes for /bin/sh.
std::string shellQuote(const std::string& text);

// Runs a shell command; its standard output, and its exit status in `status`.
std::string runShell(const std::string& command, int& status);

// Runs a shell command; its standard output.
std::string runShell(const std::string& command);

// Why the fixture cannot run here (not root, no TUN device, no openvpn or ip), or none.
std::optional<std::string> ovFixtureUnavailableReason();

// Brings the fixture `script` up as `name` for at most `ttlSeconds`: true when the script
// succeeded. Its KEY=VALUE lines go to `env`, all it printed to `output`.
bool ovFixtureUp(const std::string& script, const std::string& name, int ttlSeconds,
                 std::map<std::string, std::string>& env, std::string& output);

// Takes the fixture `name` down again.
void ovFixtureDown(const std::string& script, const std::string& name);

}  // namespace tesk::testing
