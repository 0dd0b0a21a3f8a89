/*
 * Creates a uniquely named temporary directory, fills it with one subdirectory per interface
 * holding a "type" file, a "uevent" file and empty marker directories, and deletes the whole tree
 * when destroyed.
 */
#include "Testing/FakeSysfsTree.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace tesk::testing {

FakeSysfsTree::FakeSysfsTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tesk-sysfs-XXXXXX").string();
  // mkdtemp overwrites the trailing XXXXXX in place, so afterwards pattern holds the path of the
  // directory it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

FakeSysfsTree::~FakeSysfsTree() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

void FakeSysfsTree::addInterface(const std::string& name, int type, const std::string& devtype,
                                 bool backedByDevice, std::initializer_list<const char*> markers) {
  const auto dir = std::filesystem::path(root_) / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "type") << type << "\n";
  std::ofstream uevent(dir / "uevent");
  if (!devtype.empty()) uevent << "DEVTYPE=" << devtype << "\n";
  uevent << "INTERFACE=" << name << "\n";
  if (backedByDevice) std::filesystem::create_directories(dir / "device");
  for (const char* marker : markers) std::filesystem::create_directories(dir / marker);
}

}  // namespace tesk::testing
