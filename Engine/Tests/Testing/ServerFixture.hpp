// Starts and removes the project's OpenVPN 2.6 test server (scripts/ovpn-fixture)
// in network namespaces made for one test process.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ovpn::testing {

class ServerFixture {
 public:
  // Why the integration tests cannot run here (not root, no /dev/net/tun, no
  // openvpn), or nullopt.
  static std::optional<std::string> unavailableReason();

  // Brings a server up with the script's options; nullptr with `error` set.
  static std::unique_ptr<ServerFixture> up(const std::vector<std::string>& options,
                                           std::string& error);
  ~ServerFixture();

  const std::string& env(const std::string& key) const;
  std::string profile() const;                         // the template profile for this server
  std::string readFile(const std::string& key) const;  // the file named by env(key)
  // Allows one more ticket; returns {ticket, session name}.
  std::pair<std::string, std::string> newTicket() const;
  // Sends one command to the server's management interface and returns what
  // it answered within about a second.
  std::string management(const std::string& command) const;

 private:
  std::string name_;
  std::map<std::string, std::string> env_;
};

// The text of a file, or empty.
std::string readTextFile(const std::string& path);
// Lower-case hex SHA-256 of a text.
std::string sha256Hex(const std::string& text);
// "tesktcp-" + first 32 hex digits of SHA-256(ticket).
std::string sessionNameFor(const std::string& ticket);

}  // namespace ovpn::testing
