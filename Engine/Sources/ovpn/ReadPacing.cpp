/*
 * Decides, from how recently data last arrived, whether to poll again at the next kPause step.
 */
#include "ovpn/ReadPacing.hpp"

namespace ovpn {

std::optional<TimePoint> ReadPacing::afterRead(TimePoint now, std::size_t bytes, bool full) {
  // Computed before lastData_ is updated, so "busy" reflects only earlier reads.
  const bool busy = data_ && now - lastData_ < kBusyGap;
  if (bytes > 0) {
    lastData_ = now;
    data_ = true;
  }
  if (full || !busy) return std::nullopt;
  const auto since = now.time_since_epoch();
  // Rounds up to the next multiple of kPause since the clock's epoch, always strictly later than
  // now. For example, 1,100 µs gives 1,250 µs, and 1,000 µs also gives 1,250 µs.
  return TimePoint(since - since % kPause + kPause);
}

}  // namespace ovpn
