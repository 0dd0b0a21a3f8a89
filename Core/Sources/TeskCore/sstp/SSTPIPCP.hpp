// IPCP for the SSTP client: asks for an address and DNS servers, accepts only the server's own
// address from its request, and ends with the tunnel's IPv4 configuration.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/sstp/SSTPAuthenticatedKeys.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

// A value-type machine without timers or I/O; the PPP flow feeds it every IPCP packet and sends
// what it returns. It processes at most 12 packets. Every failure is SSTPPPPError(malformed)
// and leaves it stopped.
class SSTPIPCP {
 public:
  enum class State { negotiating, ready, stopped };

  struct Configuration {
    std::string address;           // the client's tunnel address, dotted decimal
    std::string peerAddress;       // the server's PPP address
    std::vector<std::string> dns;  // one or two, primary first; a secondary equal to it is left out

    friend bool operator==(const Configuration&, const Configuration&) = default;
    TESK_PRINTS_REDACTED(Configuration, "SSTPIPCP.Configuration(redacted)")
  };

  using Address = std::array<std::uint8_t, 4>;

  // The keys are the proof that authentication succeeded; they are not kept. The first request
  // asks for IP-Address, Primary-DNS and Secondary-DNS, all 0.0.0.0, with `identifier`.
  SSTPIPCP(const SSTPAuthenticatedKeys& keys, std::uint8_t identifier);

  State state() const noexcept { return state_; }
  const PPPControlPacket& request() const noexcept { return request_; }
  const std::optional<Configuration>& configuration() const noexcept { return configuration_; }

  // Processes one received IPCP packet; returns the packet to send, if any. Acks, Naks and
  // Rejects for another identifier are ignored without counting.
  std::optional<PPPControlPacket> receive(const PPPControlPacket& packet);
  // The request to send again (at most twice), then none and stopped.
  std::optional<PPPControlPacket> timeout();
  void stop();

  // Refuses 0.x, 127.x, 224 and above, and 169.254.x.x.
  static bool validAddress(const Address& address) noexcept;
  static std::string dotted(const Address& address);

 private:
  std::optional<PPPControlPacket> handle(const PPPControlPacket& packet);
  void advance();
  void revise();

  State state_ = State::negotiating;
  PPPControlPacket request_;
  std::optional<Configuration> configuration_;
  std::map<std::uint8_t, Address> options_;
  bool localAck_ = false;
  std::optional<Address> peer_;
  int budget_ = 12;
  int transmissions_ = 1;
};

}  // namespace tesk
