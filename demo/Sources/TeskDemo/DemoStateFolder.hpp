// The demo's private state folder: owner-only, and the only place it writes.
#pragma once

#include <filesystem>
#include <string>

namespace tesk::demo {

class DemoStateFolder {
 public:
  // Makes `path` with mode 0700 when it does not exist. An existing one must be a real folder
  // (not a symbolic link) owned by this process's user with no group or other access. Throws
  // std::runtime_error otherwise.
  explicit DemoStateFolder(std::filesystem::path path);

  // Writes `text` to `name` in the folder with mode 0600, replacing it atomically (a reader sees
  // the old file or the whole new one). Throws std::runtime_error on failure.
  void write(const std::string& name, const std::string& text) const;
  // Removes `name` from the folder if it is there; never fails.
  void remove(const std::string& name) const noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tesk::demo
