#include "Testing/TunnelServiceProcess.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/this_coro.hpp>

#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/LatestValueStream.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"

namespace tesk::testing {
namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::vector<std::string> tunnelServiceCommand(const TunnelServiceArguments& arguments) {
  std::vector<std::string> command = {
      "ip",      "netns",         "exec",           arguments.netns, arguments.binary,
      "serve",   "--socket",      arguments.socket, "--state",       arguments.state,
      "--group", arguments.group, "--sysfs",        arguments.sysfs};
  if (arguments.resolvConf) {
    command.push_back("--resolv-conf");
    command.push_back(*arguments.resolvConf);
  }
  return command;
}

pid_t spawnProcess(std::vector<std::string> command, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!log.empty()) {
      FILE* out = std::freopen(log.c_str(), "a", stdout);
      if (out) ::dup2(::fileno(stdout), 2);
    }
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int stopProcess(pid_t pid, int signal) {
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::shared_ptr<platform::TunnelServiceConnection> connectWhenUp(asio::io_context& io,
                                                                 const std::string& socket,
                                                                 std::chrono::milliseconds within,
                                                                 std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    try {
      return runAsync(io, platform::TunnelServiceConnection::open(io.get_executor(), socket));
    } catch (const platform::TunnelServiceError&) {
      if (std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(pause);
    }
  }
}

Async<std::int64_t> waitForTunnelStatus(platform::TunnelServiceConnection& connection,
                                        const std::string& id, std::int64_t wanted, double limit) {
  std::vector<std::int64_t> one(1, wanted);
  co_return co_await waitForTunnelStatus(connection, id, std::move(one), limit);
}

Async<std::int64_t> waitForTunnelStatus(platform::TunnelServiceConnection& connection,
                                        const std::string& id, std::vector<std::int64_t> wanted,
                                        double limit) {
  const auto reached = [&wanted](std::int64_t status) {
    return std::find(wanted.begin(), wanted.end(), status) != wanted.end();
  };
  LatestValueStream<std::int64_t> reports;
  const Subscription events =
      connection.onStatusChanged([reports, id](const platform::StatusChangedEvent& event) {
        if (event.configurationID == id) reports.yield(event.status);
      });
  const Executor executor = co_await asio::this_coro::executor;
  auto timer = spawn(executor, [limit, reports]() -> Async<void> {
    try {
      co_await SystemClock::shared().sleep(limit);
    } catch (const CancellationError&) {
      co_return;
    }
    reports.finish();
  });
  // Asked after subscribing, so no report falls between the answer and the events.
  std::int64_t seen = co_await connection.status(id);
  while (!reached(seen)) {
    const auto next = co_await reports.next();
    if (!next) break;
    seen = *next;
  }
  timer.cancel();
  co_return seen;
}

std::string fixtureAdmissionReply(const FixtureAdmission& admission) {
  Json::Value connection(Json::objectValue);
  connection["serverId"] = "fixture";
  connection["transport"] = "openvpn-tcp";
  connection["host"] = admission.host;
  connection["port"] = 1194;
  connection["tlsServerName"] = admission.tlsServerName;
  connection["ca"] = fileText(admission.caFile);
  connection["tlsCryptV2"] = fileText(admission.tlsCryptV2File);
  Json::Value reply(Json::objectValue);
  reply["serverId"] = "fixture";
  reply["transport"] = "openvpn-tcp";
  reply["validForSeconds"] = 60;
  reply["ticket"] = admission.ticket;
  reply["sessionName"] = admission.sessionName;
  reply["connection"] = connection;
  return JsonWriter::write(reply);
}

}  // namespace tesk::testing
