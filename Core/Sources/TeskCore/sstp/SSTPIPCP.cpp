#include "TeskCore/sstp/SSTPIPCP.hpp"

#include <algorithm>
#include <set>

#include "TeskCore/sstp/SSTPPPPError.hpp"

namespace tesk {

namespace {

constexpr std::uint8_t kIPAddress = 3;
constexpr std::uint8_t kPrimaryDNS = 129;
constexpr std::uint8_t kSecondaryDNS = 131;

[[noreturn]] void malformed() {
  throw SSTPPPPError(SSTPPPPError::malformed);
}

struct Option {
  std::uint8_t type;
  sstp::Bytes bytes;  // type, length and data
};

std::vector<Option> parseOptions(const sstp::Bytes& payload) {
  if (payload.size() > 4087) malformed();
  std::vector<Option> options;
  std::set<std::uint8_t> seen;
  std::size_t offset = 0;
  while (offset < payload.size()) {
    if (payload.size() - offset < 2) malformed();
    const std::uint8_t type = payload[offset];
    const std::size_t length = payload[offset + 1];
    if (length < 2 || length > payload.size() - offset) malformed();
    // An option type may appear only once per packet. The three address options must be exactly
    // six bytes: type, length and four address bytes.
    if (!seen.insert(type).second) malformed();
    if ((type == kIPAddress || type == kPrimaryDNS || type == kSecondaryDNS) && length != 6)
      malformed();
    options.push_back(
        Option{type, sstp::Bytes(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                                 payload.begin() + static_cast<std::ptrdiff_t>(offset + length))});
    offset += length;
  }
  return options;
}

SSTPIPCP::Address addressOf(const Option& option) {
  if (option.bytes.size() != 6) malformed();
  return {option.bytes[2], option.bytes[3], option.bytes[4], option.bytes[5]};
}

}  // namespace

SSTPIPCP::SSTPIPCP(const SSTPAuthenticatedKeys&, std::uint8_t identifier) {
  options_ = {{kIPAddress, {}}, {kPrimaryDNS, {}}, {kSecondaryDNS, {}}};
  request_.code = 1;
  // Starting one below lets revise, which always increments, build the first request with
  // `identifier` itself; the assignment after it sets the same value again.
  request_.identifier = static_cast<std::uint8_t>(identifier - 1);
  revise();
  request_.identifier = identifier;
}

bool SSTPIPCP::validAddress(const Address& a) noexcept {
  return a[0] != 0 && a[0] != 127 && a[0] < 224 && !(a[0] == 169 && a[1] == 254);
}

std::string SSTPIPCP::dotted(const Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::optional<PPPControlPacket> SSTPIPCP::receive(const PPPControlPacket& packet) {
  // After ready or stopped this throws without stopping the machine, because it sits outside the
  // try.
  if (state_ != State::negotiating) malformed();
  // Replies to an outdated request are dropped before the budget is touched, so stale Acks, Naks
  // and Rejects cost nothing. All other codes always count against the budget.
  if (packet.code >= 2 && packet.code <= 4 && packet.identifier != request_.identifier)
    return std::nullopt;
  try {
    if (budget_ <= 0) malformed();
    --budget_;
    return handle(packet);
  } catch (...) {
    stop();
    throw;
  }
}

std::optional<PPPControlPacket> SSTPIPCP::handle(const PPPControlPacket& packet) {
  switch (packet.code) {
    case 1: {
      peer_.reset();
      const auto options = parseOptions(packet.payload);
      sstp::Bytes rejects;
      for (const auto& option : options)
        if (option.type != kIPAddress) sstp::append(rejects, option.bytes);
      if (!rejects.empty()) return PPPControlPacket{4, packet.identifier, std::move(rejects)};
      if (options.empty()) malformed();
      const Address address = addressOf(options.front());
      if (!validAddress(address)) malformed();
      peer_ = address;
      advance();
      return PPPControlPacket{2, packet.identifier, packet.payload};
    }
    case 2: {
      if (packet.payload != request_.payload) malformed();
      for (std::uint8_t required : {kIPAddress, kPrimaryDNS})
        if (!options_.contains(required) || !validAddress(options_.at(required))) malformed();
      if (options_.contains(kSecondaryDNS) && !validAddress(options_.at(kSecondaryDNS)))
        malformed();
      localAck_ = true;
      advance();
      return std::nullopt;
    }
    case 3: {
      const auto options = parseOptions(packet.payload);
      if (options.empty()) malformed();
      for (const auto& option : options) {
        if (!options_.contains(option.type)) malformed();
        const Address address = addressOf(option);
        if (!validAddress(address)) malformed();
        // A Nak may only suggest values for options still being requested. The request is then
        // rebuilt and sent at once, which clears any earlier Ack.
        options_[option.type] = address;
      }
      revise();
      return request_;
    }
    case 4: {
      const auto options = parseOptions(packet.payload);
      if (options.size() != 1 || options.front().type != kSecondaryDNS ||
          !options_.contains(kSecondaryDNS))
        malformed();
      const Address& requested = options_.at(kSecondaryDNS);
      const sstp::Bytes expected{kSecondaryDNS, 6,           requested[0], requested[1],
                                 requested[2],  requested[3]};
      // The reject must repeat the Secondary-DNS option exactly as last requested before that
      // option is dropped from future requests.
      if (options.front().bytes != expected) malformed();
      options_.erase(kSecondaryDNS);
      revise();
      return request_;
    }
    case 5:
      stop();
      // A Terminate-Request stops the machine and is answered with a Terminate-Ack that echoes its
      // identifier and data.
      return PPPControlPacket{6, packet.identifier, packet.payload};
    default:
      malformed();
  }
}

void SSTPIPCP::advance() {
  if (!localAck_ || !peer_) return;
  if (!options_.contains(kIPAddress) || !options_.contains(kPrimaryDNS)) malformed();
  const Address& own = options_.at(kIPAddress);
  // A tunnel address equal to the server's own address is refused.
  if (own == *peer_) malformed();
  Configuration configuration{dotted(own), dotted(*peer_), {dotted(options_.at(kPrimaryDNS))}};
  if (options_.contains(kSecondaryDNS) && options_.at(kSecondaryDNS) != options_.at(kPrimaryDNS))
    configuration.dns.push_back(dotted(options_.at(kSecondaryDNS)));
  configuration_ = std::move(configuration);
  state_ = State::ready;
}

void SSTPIPCP::revise() {
  localAck_ = false;
  transmissions_ = 1;
  sstp::Bytes payload;
  for (std::uint8_t type : {kIPAddress, kPrimaryDNS, kSecondaryDNS}) {
    if (!options_.contains(type)) continue;
    const Address& a = options_.at(type);
    payload.insert(payload.end(), {type, 6, a[0], a[1], a[2], a[3]});
  }
  request_ =
      PPPControlPacket{1, static_cast<std::uint8_t>(request_.identifier + 1), std::move(payload)};
}

std::optional<PPPControlPacket> SSTPIPCP::timeout() {
  if (state_ != State::negotiating) return std::nullopt;
  // transmissions_ starts at 1 for the first send, so two resends are allowed (counts 2 and 3)
  // before the third timeout stops the machine. Each revise resets the count.
  if (transmissions_ <= 2) {
    ++transmissions_;
    return request_;
  }
  stop();
  return std::nullopt;
}

void SSTPIPCP::stop() {
  state_ = State::stopped;
  configuration_.reset();
  localAck_ = false;
  peer_.reset();
}

}  // namespace tesk
