// What a start that retries a failed start-up restore costs the other peers while the retry hangs
// (a firewall helper that hangs until the service kills it at its 5 s time-out): the service's
// server and host in this process, a first restore that failed, and a retry that takes HOLD ms.
// Both sides start from the same point, a fresh server on a fresh socket and a failed first
// restore. "off-loop" is the service's StartupRestore, whose retry runs on a thread of its own
// while the start waits for it at most its patience (1 s). "on-loop model" is a model of earlier
// versions, which retried the restore inside the start on the service's loop: today's host with
// the hanging retry as its start precondition, which the host runs on its loop. It is not the
// earlier code (nothing else of the earlier service is in it), only the loop held for as long as
// the retry takes, which is what that code did. Meanwhile another peer connects and says hello
// every 100 ms, and a third asks for the status; once the start is answered, a second start
// follows at once. Not a test.
//
//   service-restore-retry [HOLD_MS [ROUNDS]]     (default 5000 ms, 3 rounds)
//
// Prints per round and side the answer times of both starts, and the median and worst of the hellos
// and of the status requests made while the retry ran (connect or request to the answer, in ms);
// the goal: no hello waits for the retry, and the start is answered well within the application's 5
// s.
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
#include "TeskPacketTunnel/host/StartupRestore.hpp"
#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"
#include "Testing/RawServiceClient.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tesk::testing::RawServiceClient;

double msSince(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

struct Spread {
  double medianMs = 0, worstMs = 0;
  int count = 0, unanswered = 0;
};

Spread spreadOf(std::vector<double> took, int unanswered) {
  Spread s;
  std::sort(took.begin(), took.end());
  s.count = static_cast<int>(took.size());
  s.unanswered = unanswered;
  if (!took.empty()) {
    s.medianMs = took[took.size() / 2];
    s.worstMs = took.back();
  }
  return s;
}

struct Figures {
  double startMs = 0;
  bool startRefused = false;
  double secondStartMs = 0;
  Spread hellos, statuses;
};

tesk::PlatformError notRestored() {
  return tesk::PlatformError("TeskVPN.OVProvider", 5103);
}

// The body of a request frame's reply: skips status events.
std::optional<std::string> reply(RawServiceClient& client, int ms) {
  for (;;) {
    auto body = client.read(ms);
    if (!body || body->find("statusChanged") == std::string::npos) return body;
  }
}

Figures round(std::chrono::milliseconds hold, bool offLoop) {
  bench::ServiceOnSocket service("tesk-restore-retry");
  const std::string path = service.path();
  tesk::TunnelHost& host = service.host();
  tesk::platform::TunnelConfiguration configuration;
  configuration.providerBundleIdentifier = "p";
  configuration.serverAddress = "s";
  configuration.localizedDescription = "d";
  configuration.enabled = true;
  const std::string id = host.save(configuration).id;

  // The first run fails at once; every retry hangs for `hold`, then fails.
  std::atomic<int> runs{0};
  auto restore = [&runs, hold]() -> std::optional<tesk::PlatformError> {
    if (runs++ > 0) std::this_thread::sleep_for(hold);
    return notRestored();
  };
  std::shared_ptr<tesk::StartupRestore> undo;
  if (offLoop) {
    undo = tesk::StartupRestore::make(service.io().get_executor(), restore);
    undo->begin();
    undo->waitAhead(std::chrono::seconds(10));
    host.setStartPrecondition([undo] { return undo->check(); });
    host.setStartPreparation([undo] { return undo->prepare(std::chrono::milliseconds(1000)); });
  } else {
    // The model of earlier versions: the retry runs inside the start, on the loop.
    (void)restore();  // the failed first run
    host.setStartPrecondition(restore);
  }

  service.serve(::getegid(), false);

  RawServiceClient starter(path), watcher(path);
  starter.hello();
  watcher.hello();
  (void)starter.read(5000);
  (void)watcher.read(5000);

  Figures figures;
  std::atomic<bool> retrying{true};
  std::vector<double> hellos, statuses;
  int hellosUnanswered = 0, statusesUnanswered = 0;
  std::thread others([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int n = 0; retrying; ++n) {
      const auto began = Clock::now();
      {
        RawServiceClient client(path);
        client.hello();
        if (client.read(10000)) {
          hellos.push_back(msSince(began));
        } else {
          ++hellosUnanswered;
        }
      }
      const auto asked = Clock::now();
      watcher.sendBody(R"({"type":"status","id":)" + std::to_string(100 + n) +
                       R"(,"configurationID":")" + id + R"("})");
      if (reply(watcher, 10000)) {
        statuses.push_back(msSince(asked));
      } else {
        ++statusesUnanswered;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto began = Clock::now();
  starter.sendBody(R"({"type":"start","id":1,"configurationID":")" + id +
                   R"(","options":{"attemptID":{"string":"A"}}})");
  const auto answer = reply(starter, 20000);
  figures.startMs = msSince(began);
  figures.startRefused = answer && answer->find("error") != std::string::npos;
  // A second start at once: off the loop it meets the retry under way.
  const auto again = Clock::now();
  starter.sendBody(R"({"type":"start","id":2,"configurationID":")" + id +
                   R"(","options":{"attemptID":{"string":"B"}}})");
  (void)reply(starter, 20000);
  figures.secondStartMs = msSince(again);
  // The others go on until the retry has ended.
  if (undo) undo->waitUntilIdle();
  retrying = false;
  others.join();
  figures.hellos = spreadOf(hellos, hellosUnanswered);
  figures.statuses = spreadOf(statuses, statusesUnanswered);

  service.stop();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const auto hold = std::chrono::milliseconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  for (int r = 1; r <= rounds; ++r) {
    for (const bool offLoop : {false, true}) {
      const Figures f = round(hold, offLoop);
      std::printf(
          "round %d %-13s start answered in %.1f ms (%s), the next start in %.1f ms; hellos median "
          "%.2f worst %.2f ms "
          "(%d, %d unanswered); status median %.2f worst %.2f ms (%d, %d unanswered)\n",
          r, offLoop ? "off-loop" : "on-loop model", f.startMs,
          f.startRefused ? "refused" : "accepted", f.secondStartMs, f.hellos.medianMs,
          f.hellos.worstMs, f.hellos.count, f.hellos.unanswered, f.statuses.medianMs,
          f.statuses.worstMs, f.statuses.count, f.statuses.unanswered);
      std::fflush(stdout);
    }
  }
  return 0;
}
