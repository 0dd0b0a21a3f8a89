// How a native session reads the engine's named events: failure code, progress bits, stop flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace tesk {

// The session's sticky failure code, progress bit mask and stop request, driven by the engine's
// events. onEvent and the `established` accessors run on the engine's thread only; requestStop
// and the readers may be called from any thread (sequentially consistent atomics). The first
// nonzero failure code sticks; progress bits are only ever added; the stop flag is never cleared.
class TeskOVEventMapping {
 public:
  static constexpr std::uint32_t progressConnecting = 0x01;
  static constexpr std::uint32_t progressWait = 0x02;
  static constexpr std::uint32_t progressGetConfig = 0x04;
  static constexpr std::uint32_t progressAssignIP = 0x08;
  static constexpr std::uint32_t progressEstablishAsked = 0x10;
  static constexpr std::uint32_t progressEstablished = 0x20;
  static constexpr std::uint32_t progressConnected = 0x40;

  // What the client does after an event: send `code` (1...5) through the event callback unless
  // it is 0, and call the engine's stop() when `stopEngine` is set.
  struct Reaction {
    std::int32_t code = 0;
    bool stopEngine = false;
    friend bool operator==(const Reaction&, const Reaction&) = default;
  };

  // The code an error or fatal event of that name records: 2 authentication, 3 TLS or
  // certificate, 4 time-out, 5 network, 6 tunnel setup, 7 anything else. Tests run in that order;
  // the first match decides.
  static std::uint32_t failureCodeFor(std::string_view name) noexcept;
  // The progress bit an event of that name adds, 0 for none.
  static std::uint32_t progressBitFor(std::string_view name) noexcept;

  // Reads one engine event. Once a stop was requested no event records a code or sends one; every
  // error or fatal event, a CONNECTED before establishment and RECONNECTING request a stop (the
  // engine never reconnects by itself).
  Reaction onEvent(bool error, bool fatal, std::string_view name);

  void requestStop() noexcept { stopRequested_.store(true); }
  bool stopRequested() const noexcept { return stopRequested_.load(); }
  std::uint32_t failureCode() const noexcept { return failureCode_.load(); }
  std::uint32_t progressFlags() const noexcept { return progressFlags_.load(); }
  void addProgress(std::uint32_t bits) noexcept { progressFlags_.fetch_or(bits); }
  // Stores `code` only while no code is recorded.
  void recordFailure(std::uint32_t code) noexcept;

  bool established() const noexcept { return established_; }
  void setEstablished(bool established) noexcept { established_ = established; }

 private:
  std::atomic<bool> stopRequested_{false};
  std::atomic<std::uint32_t> failureCode_{0};
  std::atomic<std::uint32_t> progressFlags_{0};
  bool established_ = false;  // the tunnel descriptor was handed over and not torn down since
};

}  // namespace tesk
