// How long a member's hello waits while the group database is slow and failing: the service's
// server in this process, a database that takes 500 ms for every answer and then fails (a
// directory service that times out), and an outsider that connects again as soon as it is
// refused, so the database is asked all the time (a failed answer is not kept). Both sides start
// from the same point, a fresh server on a fresh socket: "quiet" is the member's hellos alone
// with the system's own database, "slow" the same hellos beside the outsider and the slow one.
// Not a test. Needs root (the member and the outsider are other uids).
//
//   service-slow-groups [HELLOS [ROUNDS]]     (default 40 hellos, 3 rounds)
//
// Prints per round and side the median and worst of the hellos (connect to the hello's answer,
// in ms), and for "slow" how many lookups the database was asked meanwhile; the goal for the
// median under churn is 50 ms.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceOnSocket.hpp"
#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"
#include "Testing/AsPeer.hpp"
#include "Testing/RawServiceClient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr gid_t group = 4242;

struct Figures {
  double medianMs = 0, worstMs = 0;
  int lookups = 0;
  int unanswered = 0;
};

Figures round(int hellos, bool slow) {
  bench::ServiceOnSocket service("tesk-slow-groups");
  const std::string path = service.path();
  auto asked = std::make_shared<std::atomic<int>>(0);
  service.serve(group, true, [&](tesk::TunnelServiceServer& server) {
    if (!slow) return;
    server.setGroupDatabase({[asked](uid_t, gid_t) -> std::optional<bool> {
                               ++*asked;
                               std::this_thread::sleep_for(std::chrono::milliseconds(500));
                               return std::nullopt;
                             },
                             {}});
  });

  std::atomic<bool> stop{false};
  std::thread outsider;
  if (slow) {
    outsider = std::thread([&] {
      tesk::testing::asPeer(65532, 65534, {}, [&] {
        while (!stop) {
          tesk::testing::RawServiceClient client(path);
          client.hello();
          (void)client.read(5000);
        }
      });
    });
    while (asked->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int askedBefore = asked->load();
  std::vector<double> took;
  Figures figures;
  for (int i = 0; i < hellos; ++i) {
    tesk::testing::asPeer(65520 + static_cast<uid_t>(i % 8), group, {group}, [&] {
      const auto began = Clock::now();
      tesk::testing::RawServiceClient client(path);
      client.hello();
      if (!client.read(5000)) ++figures.unanswered;
      took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several lookups in all
  }
  figures.lookups = asked->load() - askedBefore;
  stop = true;
  if (outsider.joinable()) outsider.join();

  service.stop();

  std::sort(took.begin(), took.end());
  if (!took.empty()) {
    figures.medianMs = took[took.size() / 2];
    figures.worstMs = took.back();
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "service-slow-groups: needs root (the peers are other uids)\n");
    return 2;
  }
  const int hellos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  for (int r = 1; r <= rounds; ++r) {
    for (const bool slow : {false, true}) {
      const Figures f = round(hellos, slow);
      std::printf("round %d %-5s median %.2f ms worst %.2f ms unanswered %d", r,
                  slow ? "slow" : "quiet", f.medianMs, f.worstMs, f.unanswered);
      if (slow) std::printf(" lookups %d", f.lookups);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
