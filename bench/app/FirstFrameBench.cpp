// Start to first frame: from the process's start (as the kernel recorded it) until the window
// has shown its first frame, over the application's real composition. Runs itself once per
// sample in a fresh process and prints the median. The display is the current one ($DISPLAY),
// or Qt's offscreen platform without one.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "TeskMac/app/TeskVPNMacApp.hpp"

namespace {

// Seconds since boot at which this process started (field 22 of /proc/self/stat, in ticks).
double processStartSeconds() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::string rest = text.substr(close + 2);
  unsigned long long start = 0;
  int field = 3;
  std::size_t position = 0;
  while (field < 22) {
    position = rest.find(' ', position) + 1;
    ++field;
  }
  start = std::strtoull(rest.c_str() + position, nullptr, 10);
  return static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double bootSeconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int runOnce() {
  QTemporaryDir runtime;
  auto environment = tesk::AppEnvironment::compiledIn();
  environment.instanceFolder = runtime.path();
  environment.onFirstFrame = [] {
    std::printf("%.3f\n", bootSeconds() - processStartSeconds());
    std::fflush(stdout);
    std::_Exit(0);  // the figure is taken; nothing else is measured
  };
  return tesk::TeskVPNMacApp::run(std::move(environment));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) return runOnce();
  if (std::getenv("DISPLAY") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const int samples = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<double> figures;
  for (int i = 0; i < samples; ++i) {
    int out[2];
    if (pipe(out) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl("/proc/self/exe", argv[0], "--once", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char buffer[64] = {};
    const auto size = read(out[0], buffer, sizeof buffer - 1);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (size <= 0) {
      std::fprintf(stderr, "sample %d: no first frame\n", i + 1);
      return 1;
    }
    figures.push_back(std::atof(buffer));
  }
  std::sort(figures.begin(), figures.end());
  std::printf("start to first frame: median %.0f ms, min %.0f ms, max %.0f ms (%d runs, %s)\n",
              figures[figures.size() / 2] * 1000, figures.front() * 1000, figures.back() * 1000,
              samples, std::getenv("DISPLAY") ? "X display" : "offscreen");
  return 0;
}
