// What the service answered to "server-allocate": a chosen server, or an order to wait.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

namespace tesk {

struct OVAllocationSelection {
  enum class Kind {
    selected,         // the service chose `serverID`
    wait,             // no server now; the caller uses its own choice
    previousPending,  // wait: the member's previous connection is still being released
  };

  Kind kind = Kind::wait;
  std::string serverID;  // set for selected only

  static OVAllocationSelection selected(std::string serverID) {
    return {Kind::selected, std::move(serverID)};
  }
  static OVAllocationSelection wait() { return {Kind::wait, {}}; }
  static OVAllocationSelection previousPending() { return {Kind::previousPending, {}}; }

  friend bool operator==(const OVAllocationSelection&, const OVAllocationSelection&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OVAllocationSelection& selection);
};

}  // namespace tesk
