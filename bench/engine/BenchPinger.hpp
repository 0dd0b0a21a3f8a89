// ICMP echo over a raw socket for the benchmarks: round trips through the tunnel, as ping does.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace bench {

// IPv4 only; needs root (a raw socket). Requests carry this process's id and a sequence number;
// replies of other pingers are skipped.
class BenchPinger {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BenchPinger(const char* address);  // exits the process when there is no raw socket
  ~BenchPinger();
  BenchPinger(const BenchPinger&) = delete;
  BenchPinger& operator=(const BenchPinger&) = delete;

  // Sends request `seq`; false when it could not leave (no route yet, for one).
  bool send(std::uint16_t seq);
  // Waits until `deadline` for any reply of ours; its sequence number, or none at the deadline.
  std::optional<std::uint16_t> receive(Clock::time_point deadline);

 private:
  int fd_ = -1;
  std::uint32_t address_ = 0;
  std::uint16_t id_ = 0;
};

}  // namespace bench
