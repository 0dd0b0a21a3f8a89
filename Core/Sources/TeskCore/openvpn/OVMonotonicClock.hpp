#pragma once
// The one time source of every deadline on the OpenVPN path, in both executables.

namespace tesk {

// Seconds since boot that keep counting while the machine sleeps and ignore changes of the wall
// clock. A reading taken in the application compares directly with one taken in the tunnel
// service. Cheap, allocation-free, callable from any thread.
struct OVMonotonicClock {
  static double now();
};

}  // namespace tesk
