// Builds IPv4 ICMP echo requests and waits for their replies on a tunnel
// descriptor's other end (datagrams with the 4-byte family header).
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

#include "ovpn/Bytes.hpp"

namespace ovpn::testing {

Bytes icmpEchoRequest(const std::string& src, const std::string& dst, std::uint16_t id,
                      std::uint16_t seq, std::size_t payloadSize = 56);

// Sends the echo request framed on `fd`; false when the descriptor refused it.
bool sendEcho(int fd, const std::string& src, const std::string& dst, std::uint16_t id,
              std::uint16_t seq, std::size_t payloadSize = 56);

// Reads echo replies from `dst` with `id` (of `payloadSize`) on `fd`, taking each one's sequence
// number out of `awaited`, until none is awaited or `timeout` has passed; other datagrams are
// skipped.
void collectEchoReplies(int fd, const std::string& dst, std::uint16_t id,
                        std::set<std::uint16_t>& awaited, std::chrono::milliseconds timeout,
                        std::size_t payloadSize = 56);

// Sends the request framed on `fd` and waits for the matching echo reply from
// `dst` (of the same size); other datagrams are skipped.
bool pingThroughTunnel(int fd, const std::string& src, const std::string& dst, std::uint16_t id,
                       std::uint16_t seq, std::chrono::milliseconds timeout,
                       std::size_t payloadSize = 56);

}  // namespace ovpn::testing
