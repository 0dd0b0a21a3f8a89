// The two sides of the churn benchmark (bench/service/service-churn), each run as its own user:
//
//   service-churn-client SOCKET churn SECONDS [THREADS]
//       connects and closes at once, in a loop on each of THREADS threads (default 1), for
//       SECONDS; prints "churned N".
//   service-churn-client SOCKET probe COUNT INTERVAL_MS [LIMIT_MS]
//       COUNT fresh connections INTERVAL_MS apart, each waiting for room in a full backlog (as
//       the application's link does) and asked for the service's hello, connect and answer
//       within LIMIT_MS in all (default 5000, so a slow answer's wait is measured, not cut off);
//       one line per probe, "probe I answered MS" or "probe I failed WHY", then
//       "answered A of COUNT, W within a second, worst MS" (worst of the answered).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/service/TunnelServiceCodec.hpp"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_un addressOf(const char* path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  return address;
}

long long churn(const sockaddr_un& address, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  long long count = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++count) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      ::close(fd);
    }
  }
  return count;
}

// Empty when the service answered the hello within `limitMs`, else why not.
std::string probe(const sockaddr_un& address, int limitMs) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A full backlog is waited out in the kernel, as the application's link does; counted from the
  // connect, so the limit covers the wait too.
  const timeval limit{limitMs / 1000, (limitMs % 1000) * 1000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const auto start = Clock::now();
  std::string why;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    why = std::string("connect: ") + std::strerror(errno);
  } else {
    const std::string hello =
        tesk::platform::tunnelservice::frame(R"({"type":"hello","version":1,"capabilities":[]})");
    if (::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(hello.size())) {
      why = "send failed";
    } else {
      pollfd ready{fd, POLLIN, 0};
      std::array<char, 4> header{};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          start + std::chrono::milliseconds(limitMs) - Clock::now());
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) {
        why = "no answer within " + std::to_string(limitMs) + " ms";
      } else if (::recv(fd, header.data(), header.size(), 0) != 4) {
        why = "closed by the service";
      }
    }
  }
  ::close(fd);
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(
        stderr,
        "usage: service-churn-client SOCKET churn SECONDS [THREADS] | probe COUNT MS [LIMIT_MS]\n");
    return 2;
  }
  const sockaddr_un address = addressOf(argv[1]);
  const std::string mode = argv[2];
  if (mode == "churn") {
    const int seconds = std::atoi(argv[3]);
    const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
    std::atomic<long long> total{0};
    std::vector<std::thread> churners;
    for (int i = 0; i < threads; ++i)
      churners.emplace_back([&] { total += churn(address, seconds); });
    for (auto& churner : churners) churner.join();
    std::printf("churned %lld\n", total.load());
    return 0;
  }
  if (mode == "probe" && (argc == 5 || argc == 6)) {
    const int count = std::atoi(argv[3]);
    const auto interval = std::chrono::milliseconds(std::atoi(argv[4]));
    const int limitMs = argc == 6 ? std::max(1, std::atoi(argv[5])) : 5000;
    int answered = 0;
    int withinASecond = 0;
    double worst = 0;
    for (int i = 1; i <= count; ++i) {
      const auto start = Clock::now();
      const std::string why = probe(address, limitMs);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (why.empty()) {
        ++answered;
        if (ms <= 1000) ++withinASecond;
        worst = std::max(worst, ms);
        std::printf("probe %d answered %.2f\n", i, ms);
      } else {
        std::printf("probe %d failed %s\n", i, why.c_str());
      }
      std::fflush(stdout);
      std::this_thread::sleep_until(start + interval);
    }
    std::printf("answered %d of %d, %d within a second, worst %.2f\n", answered, count,
                withinASecond, worst);
    return 0;
  }
  return 2;
}
