// One attempt's byte counters and the traffic request and reply that carry them between the
// application and the tunnel service.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tesk {

// The counters of one connection attempt, as the tunnel service's packet bridge counts them.
struct OVTrafficSnapshot {
  std::int64_t schema = 1;
  std::string attemptID;  // the attempt's UUID text, exactly as the application generated it
  std::uint64_t uploadedBytes = 0;    // IP-packet bytes sent from the system into the tunnel
  std::uint64_t downloadedBytes = 0;  // IP-packet bytes received from the tunnel
  // Packets the tunnel's path dropped so far, by counter ("engine.TUN_CONGESTION_DROP",
  // "flow.deviceDrops"...): what tells a lossy tunnel from a lossy network. Optional in the reply.
  std::map<std::string, std::uint64_t> drops;
  static constexpr std::size_t maxDropCounters = 32;

  OVTrafficSnapshot() = default;
  OVTrafficSnapshot(std::string attemptID, std::uint64_t uploadedBytes,
                    std::uint64_t downloadedBytes)
      : attemptID(std::move(attemptID)),
        uploadedBytes(uploadedBytes),
        downloadedBytes(downloadedBytes) {}

  // The request {"schema":1,"operation":"traffic","attemptID":...}; none when `attemptID` is no
  // UUID text.
  static std::optional<std::string> request(std::string_view attemptID);

  // Service side: the attempt a request asks for, unchanged (not normalised), or none unless
  // the message is at most 256 bytes, an object with exactly the three keys, "schema" an
  // integer token equal to 1 (not true, not 1.0), "operation" "traffic" and "attemptID" UUID
  // text.
  static std::optional<std::string> requestedAttempt(std::string_view message);

  // The reply: this snapshot as a compact JSON object with its four fields, and "drops" (an
  // object of counters) when there are any.
  std::string encode() const;

  // Application side: the snapshot a reply carries, or none unless the reply is at most 4096
  // bytes, `attemptID` is UUID text, the reply is an object with exactly the four keys (or
  // those and "drops": an object of at most maxDropCounters names of 1 to 64 bytes), every
  // number is an integer token (5.0 is refused) in range (counters 0...2^64-1), "schema" is 1
  // and "attemptID" equals `attemptID` byte for byte.
  static std::optional<OVTrafficSnapshot> decode(std::string_view reply,
                                                 std::string_view attemptID);

  friend bool operator==(const OVTrafficSnapshot&, const OVTrafficSnapshot&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OVTrafficSnapshot& snapshot);
};

}  // namespace tesk
