// A throwaway directory laid out like /sys/class/net, for reading interface kinds in tests.
#pragma once

#include <filesystem>
#include <string>

namespace tesk::testing {

// Removed with everything in it when destroyed.
class FakeSysfsTree {
 public:
  FakeSysfsTree();
  ~FakeSysfsTree();
  FakeSysfsTree(const FakeSysfsTree&) = delete;
  FakeSysfsTree& operator=(const FakeSysfsTree&) = delete;

  const std::string& root() const { return root_; }

  // An interface directory with its "type" and "uevent" (DEVTYPE when not empty), a "device"
  // entry when `backedByDevice`, and the marker entries named in `markers` (e.g. "wireless",
  // "bridge", "tun_flags").
  void addInterface(const std::string& name, int type, const std::string& devtype,
                    bool backedByDevice, std::initializer_list<const char*> markers = {});

 private:
  std::string root_;
};

}  // namespace tesk::testing
