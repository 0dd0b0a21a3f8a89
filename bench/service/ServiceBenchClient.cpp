// Drives the tunnel service over its socket for the benchmarks: one tunnel held until stdin
// closes, or start/stop cycles with the service's descriptors and memory sampled.
//
//   service-bench-client SOCKET FIXTURE NAME connect [PING-ADDRESS]
//   service-bench-client SOCKET FIXTURE NAME launch PING-ADDRESS
//   service-bench-client SOCKET FIXTURE NAME soak CYCLES SERVICE-PID
//
// FIXTURE is scripts/ovpn-fixture and NAME the running fixture's name; every start takes a
// fresh ticket from it. Output lines: "connected MS" (from the start request to the service's
// status event "connected"), "answered MS" (from the start request to the first echo reply from
// PING-ADDRESS through the tunnel; run in the client's namespace for it), "traffic JSON" (the
// service's traffic reply, for every line "traffic" on stdin), "stopped", "cycle N fds F rss KB".
// "launch" is "connect" timed the way a client process is timed from its launch: it takes its
// ticket first, says "ready", and on the first line on stdin starts the clock, then connects to
// SOCKET (waiting for it to be listening: the caller may launch the service just after that
// line, or it may be activated by this very connection), says hello, saves the configuration and
// starts; "connected" and "answered" count from that line.
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchPinger.hpp"
#include "TeskCore/openvpn/OVAdmissionParser.hpp"
#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/OVStartOptions.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"
#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskPlatform/service/TunnelServiceMessages.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/TunnelServiceProcess.hpp"

namespace {

// One whole line of output at a time: the pinger's thread and the driver may both have a line
// ready at the same moment, and the scripts read them line by line.
void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line + "\n" << std::flush;
}

using namespace tesk;
using namespace std::chrono_literals;

constexpr auto disconnected = static_cast<std::int64_t>(platform::TunnelStatus::disconnected);
constexpr auto connected = static_cast<std::int64_t>(platform::TunnelStatus::connected);

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

std::string value(const std::string& text, const std::string& key) {
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Start options for a fresh ticket of the fixture, read from an admission reply.
platform::TunnelStartOptions options(const std::string& fixture, const std::string& name) {
  const std::string issued = run(fixture + " ticket --name " + name);
  const std::string dir = "/tmp/ovpn-fixture-" + name;
  const std::string reply = testing::fixtureAdmissionReply(
      {"198.18.0.1", "fixture.test", dir + "/ca.crt", dir + "/tc2-client.key",
       value(issued, "FIXTURE_TICKET"), value(issued, "FIXTURE_SESSION_NAME")});
  const auto node = QualifiedOVNode::make("fixture", "198.18.0.1", 1194, "fixture.test");
  const double now = OVMonotonicClock::now();
  const OVMaterial material = OVAdmissionParser::parse(reply, node, now, now);
  platform::TunnelStartOptions out;
  for (const auto& [key, data] : OVStartOptions::encode(material)) {
    out.values.emplace(key, platform::TunnelOptionData{std::get<OVStartOptions::Data>(data).bytes});
  }
  out.values.emplace("attemptID", crypto::uuidString());
  return out;
}

std::size_t openDescriptors(const std::string& pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    ++n;
  }
  return n;
}

std::string rssKB(const std::string& pid) {
  std::istringstream status(readText("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream words(line.substr(6));
      std::string kb;
      words >> kb;
      return kb;
    }
  }
  return "?";
}

// The service's connection, for a service that may not be listening yet: a missing socket or a
// refused connect is tried again every millisecond for up to 30 s.
Async<std::shared_ptr<platform::TunnelServiceConnection>> openWhenListening(
    asio::io_context& io, const std::string& socket) {
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_return co_await platform::TunnelServiceConnection::open(io.get_executor(), socket);
    } catch (const platform::TunnelServiceError&) {
      failure = std::current_exception();
    }
    if (attempt == 30000) std::rethrow_exception(failure);
    std::this_thread::sleep_for(1ms);
  }
}

Async<int> drive(asio::io_context& io, std::vector<std::string> args) {
  auto& clock = SystemClock::shared();
  const bool launch = args[3] == "launch";
  std::optional<platform::TunnelStartOptions> launchOptions;
  double launchedAt = 0;
  if (launch) {
    launchOptions = options(args[1], args[2]);
    say("ready");
    std::string line;
    if (!std::getline(std::cin, line)) co_return 1;
    launchedAt = clock.now();
  }
  std::shared_ptr<platform::TunnelServiceConnection> connection;
  if (launch) {
    connection = co_await openWhenListening(io, args[0]);
  } else {
    connection = co_await platform::TunnelServiceConnection::open(io.get_executor(), args[0]);
  }
  platform::TunnelConfiguration c;
  c.providerBundleIdentifier = "brenn.teskvpn.macos.zozorazudi.PacketTunnel";
  c.serverAddress = "TeskVPN OV";
  c.providerConfiguration = {{"schemaVersion", 1}};
  c.includeAllNetworks = true;
  c.localizedDescription = "bench";
  c.enabled = true;
  const std::string id = (co_await connection->saveConfiguration(c)).id;
  std::string attemptID;

  auto cycle = [&]() -> Async<double> {
    auto startOptions =
        launchOptions ? *std::exchange(launchOptions, std::nullopt) : options(args[1], args[2]);
    attemptID = std::get<std::string>(startOptions.values.at("attemptID"));
    const double started = launch ? launchedAt : clock.now();
    if ((args[3] == "connect" || launch) && args.size() == 5) {
      // The first answered ping, timed from the same moment, on a thread of its own.
      std::thread([address = args[4], started] {
        bench::BenchPinger pinger(address.c_str());
        auto& clock = SystemClock::shared();
        for (std::uint16_t seq = 0; clock.now() - started < 30; ++seq) {
          pinger.send(seq);
          if (pinger.receive(std::chrono::steady_clock::now() + 2ms)) {
            say("answered " + std::to_string(static_cast<long>((clock.now() - started) * 1000)));
            return;
          }
        }
      }).detach();
    }
    co_await connection->start(id, std::move(startOptions));
    // A start the service gives up on ends the wait at once, with the service's reason.
    std::vector<std::int64_t> ends{connected, disconnected};
    const std::int64_t status = co_await testing::waitForTunnelStatus(*connection, id, ends, 30);
    if (status == disconnected) {
      const auto error = co_await connection->lastDisconnectError(id);
      throw std::runtime_error(
          "the service ended the start after " +
          std::to_string(static_cast<long>((clock.now() - started) * 1000)) +
          " ms: " + (error ? std::string(error->what()) : std::string("no error recorded")));
    }
    if (status != connected) {
      throw std::runtime_error("the tunnel did not connect within 30 s (status " +
                               std::to_string(status) + ")");
    }
    co_return (clock.now() - started) * 1000;
  };
  auto down = [&]() -> Async<void> {
    co_await connection->stop(id);
    co_await testing::waitForTunnelStatus(*connection, id, disconnected, 15);
  };

  if (args[3] == "connect" || (launch && args.size() == 5)) {
    const double ms = co_await cycle();
    say("connected " + std::to_string(static_cast<long>(ms)));
    // Held until the caller closes stdin; "traffic" lines ask for the traffic reply. The loop
    // sleeps until a line comes: a timer here would wake the client's namespace in step with
    // the benchmark's pings and show up in our round trips only.
    struct Input {
      std::mutex mutex;
      std::deque<std::string> lines;
      std::optional<OneShot<bool>> arrived;  // the loop's wait, while it waits
    };
    auto input = std::make_shared<Input>();
    std::thread([input] {
      auto add = [&input](std::string line) {
        std::optional<OneShot<bool>> waiting;
        {
          std::lock_guard lock(input->mutex);
          input->lines.push_back(std::move(line));
          waiting = std::exchange(input->arrived, std::nullopt);
        }
        if (waiting) waiting->resume(true);
      };
      std::string line;
      while (std::getline(std::cin, line)) add(line);
      add("\x04");  // the end of input
    }).detach();
    for (bool open = true; open;) {
      OneShot<bool> arrived;
      {
        std::lock_guard lock(input->mutex);
        if (input->lines.empty()) {
          input->arrived = arrived;
        } else {
          arrived.resume(true);
        }
      }
      co_await arrived.wait();
      std::deque<std::string> batch;
      {
        std::lock_guard lock(input->mutex);
        batch.swap(input->lines);
      }
      for (const auto& line : batch) {
        if (line == "\x04") {
          open = false;
        } else if (line == "traffic") {
          auto reply =
              co_await connection->providerMessage(id, *OVTrafficSnapshot::request(attemptID));
          say("traffic " + reply.value_or("none"));
        }
      }
    }
    co_await down();
    say("stopped");
  } else if (args[3] == "soak" && args.size() == 6) {
    const int cycles = std::stoi(args[4]);
    const std::string pid = args[5];
    std::cout << "cycle 0 fds " << openDescriptors(pid) << " rss " << rssKB(pid) << std::endl;
    for (int i = 1; i <= cycles; ++i) {
      co_await cycle();
      co_await down();
      if (i % 10 == 0) {
        std::cout << "cycle " << i << " fds " << openDescriptors(pid) << " rss " << rssKB(pid)
                  << std::endl;
      }
    }
  } else {
    co_return 2;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4) {
    std::cerr << "usage: service-bench-client SOCKET FIXTURE NAME connect [PING-ADDRESS] | "
                 "launch PING-ADDRESS | soak CYCLES PID\n";
    return 2;
  }
  asio::io_context io;
  int result = 1;
  tesk::spawn(
      io.get_executor(),
      [](asio::io_context& io, std::vector<std::string> args, int& result) -> tesk::Async<void> {
        try {
          result = co_await drive(io, args);
        } catch (const std::exception& error) {
          std::cerr << "service-bench-client: " << error.what() << "\n";
          result = 1;
        }
      }(io, args, result));
  io.run();
  return result;
}
