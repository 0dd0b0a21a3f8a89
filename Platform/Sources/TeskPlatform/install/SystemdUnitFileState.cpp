#include "TeskPlatform/install/SystemdUnitFileState.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tesk::platform {

std::string systemdUnitFileState(const std::string& unit) {
  // Fixed path, no shell, nothing of the caller's environment; "--" so a unit name never reads
  // as an option.
  std::vector<std::string> argv = {"/usr/bin/systemctl", "is-enabled", "--", unit};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char lang[] = "LANG=C.UTF-8";
  char* env[] = {path, lang, nullptr};

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int started =
      ::posix_spawn(&pid, argv.front().c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (started == 0) {
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        // One word is the whole answer; anything longer is not one.
        if (text.size() < 1024) text.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  // Its first line; a state that is not one is no answer.
  text = text.substr(0, text.find('\n'));
  for (const char c : text) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return "";
  }
  return text;
}

bool unitFileStateMasked(const std::string& state) {
  return state == "masked" || state == "masked-runtime";
}

}  // namespace tesk::platform
