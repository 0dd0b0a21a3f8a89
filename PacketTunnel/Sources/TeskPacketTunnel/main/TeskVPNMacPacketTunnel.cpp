// The tunnel service executable: composes the host, the server and the providers, and runs them.
//
//   TeskVPNMacPacketTunnel
//       under systemd socket activation: the listening socket comes from systemd (LISTEN_FDS), the
//       state folder is /var/lib/brenn.teskvpn, the allowed group "teskvpn".
//   TeskVPNMacPacketTunnel serve --socket PATH --state DIR --group NAME|GID
//                                [--sysfs DIR] [--resolv-conf FILE] [--firewall-helper FILE]
//                                [--health-clock-rate N] [--connect-timeout S]
//       test mode: binds PATH itself (0660, root and the group) and logs to standard error, which
//       the test or the demo launcher keeps in a file. --firewall-helper runs another executable
//       in place of the firewall helper (tests hold a stand-in of it at will). For tests of
//       timers that would otherwise take minutes: --health-clock-rate runs the DNS health checks'
//       clock N (1-100) times as fast, --connect-timeout gives a session S (1-20) seconds to
//       connect in place of 20.
//   TeskVPNMacPacketTunnel restore [--state DIR] [--resolv-conf FILE] [--live-service-status N]
//                                  [--unavailable-status N]
//       undoes what a previous run left installed (boot time), then exits. A live service in the
//       namespace leaves everything alone and ends with N (75 unless given); a state folder or
//       lock that cannot be used ends it with its own N (73 unless given). The service unit's
//       ExecStopPost= gives 0 for both, since its SuccessExitStatus= covers only the service
//       itself: a run that could not serve for the same reason already logged it.
//   TeskVPNMacPacketTunnel nftables-transaction
//       runs one firewall transaction for the service, which starts it (see
//       TeskPlatform/tunnel/NftablesPacketFilter) when the lean helper executable
//       TeskVPNNftablesTransaction is not installed beside it: the request on standard input, the
//       answer on standard output.
//   TeskVPNMacPacketTunnel install | uninstall
//       as root (the application runs them through pkexec): installs this executable with its
//       units and group, or removes the service; see TeskPlatform/install/ServiceInstallModes.
//
// The other modes log to the journal where journald runs, else to syslog, else to standard error;
// what they also say on standard error is said there only where that is not the journal already
// (under systemd it is).
// Every mode that serves first restores what a killed run left behind, before the first accept
// unless that takes more than 2 s (a firewall helper that hangs): it runs on a thread of its own
// while the service answers (TeskPacketTunnel/host/StartupRestore), and a start that meets it
// under way is refused at once. While that restore fails, every start retries it first (off the
// loop, waiting for it a moment at most) and is refused while it fails.
//
// One process at a time owns the tunnel's network state in a network namespace
// (TeskPlatform/tunnel/NetworkStateLock), whatever its state folder: a serving mode holds it for
// its whole life, and keeps it before each tunnel start (its lock file made and taken again when
// gone; a start refused when another process now holds it, or another process's TUN device of
// ours lives in the namespace). A second serving mode refuses to start and touches nothing (not
// even the socket path); `restore`, and the undo of `uninstall`, leave a live service's network
// alone. Both exit with NetworkStateLock::liveServiceStatus (75) then, which the units and the
// package's scripts tell apart from a failure. A serving mode that meets a restore waits for it
// (bounded), and so does a restore that meets another. A lock that cannot be taken for any other
// reason ends the mode with NetworkStateLock::unavailableStatus (73), which the service unit does
// not restart. Under socket activation the service stays up instead, in either case, refusing
// every client's hello, until the lock can be taken (refuseUntilLocked). So does a state folder
// that cannot be used (a file, a symbolic link, another's folder: platform::ServiceFolder), which
// each mode makes itself when it is not there. SIGTERM and SIGINT stop the tunnel as a requested
// stop and exit 0.
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/openvpn/OVMonotonicClock.hpp"
#include "TeskCore/openvpn/OVNetworkStopCode.hpp"
#include "TeskCore/openvpn/OVRecoveryPolicy.hpp"
#include "TeskPacketTunnel/LinkedOVEngine.hpp"
#include "TeskPacketTunnel/host/StartupRestore.hpp"
#include "TeskPacketTunnel/host/TunnelHost.hpp"
#include "TeskPacketTunnel/host/TunnelServiceFailure.hpp"
#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"
#include "TeskPacketTunnel/native/TeskOVClient.hpp"
#include "TeskPacketTunnel/provider/PacketTunnelProvider.hpp"
#include "TeskPacketTunnel/store/StateFolder.hpp"
#include "TeskPlatform/install/ServiceInstallModes.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskPlatform/tunnel/LinuxTunnelNetwork.hpp"
#include "TeskPlatform/tunnel/NetworkStateLock.hpp"
#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskPlatform/tunnel/NftablesTableWatch.hpp"
#include "TeskPlatform/tunnel/NftablesTransaction.hpp"
#include "TeskPlatform/tunnel/ServiceFolder.hpp"
#include "TeskPlatform/tunnel/TunPacketFlow.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/PacedClock.hpp"
#include "TeskSupport/Task.hpp"

namespace {

using namespace tesk;
using platform::NetworkStateLock;
using Arguments = std::map<std::string, std::string>;

constexpr const char* defaultStateFolder = "/var/lib/brenn.teskvpn";
constexpr const char* defaultGroup = "teskvpn";

Log serviceLog() {
  return Log("TeskVPN", "tunnel-lifecycle");
}

// "--key value" pairs after the mode; false for anything else.
bool parseOptions(const std::vector<std::string>& args, Arguments& out) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) return false;
    out[args[i].substr(2)] = args[i + 1];
  }
  return true;
}

std::string option(const Arguments& args, const std::string& key, std::string fallback) {
  auto it = args.find(key);
  return it == args.end() ? fallback : it->second;
}

// The whole number `text` when it lies within [least, most].
std::optional<int> wholeWithin(const std::string& text, int least, int most) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const int value = std::stoi(text);
  if (value < least || value > most) return std::nullopt;
  return value;
}

// The first descriptor systemd passes to a socket-activated service.
constexpr int kFirstListenFd = 3;

// How many listening sockets systemd passed (LISTEN_FDS when LISTEN_PID is this process, else
// 0); unsets both so no child takes them for its own, and marks the sockets close-on-exec. The
// service reads this without libsystemd, which it would otherwise keep resident for this one call.
int listenFdsFromSystemd() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  int fds = 0;
  if (pid && count && std::to_string(::getpid()) == pid) {
    char* end = nullptr;
    const long n = std::strtol(count, &end, 10);
    if (end != count && *end == '\0' && n > 0 && n < 1024) fds = static_cast<int>(n);
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  for (int fd = kFirstListenFd; fd < kFirstListenFd + fds; ++fd) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return 0;
  }
  return fds;
}

// A group name or number; (gid_t)-1, which no peer has, when there is no such group.
gid_t groupID(const std::string& text) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    return static_cast<gid_t>(std::stoul(text));
  }
  if (const group* g = ::getgrnam(text.c_str())) return g->gr_gid;
  return static_cast<gid_t>(-1);
}

// Makes the state folder when it is not there (its parents too: a test's or the demo's own);
// none when it can serve, else why not, naming it.
std::optional<std::string> prepareStateFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);
  return platform::ServiceFolder::prepare(folder);
}

// How long a serving mode or a restore waits for a restore that holds the state folder: longer
// than a restore takes even with a firewall helper that hangs until its time-outs.
constexpr std::chrono::milliseconds kRestorePatience{10'000};

// Says why a mode did not run: in the log, and on standard error where that is not read with the
// log already (a restore run by hand; under systemd standard error is the journal). A notice
// when nothing went wrong.
void tell(const std::string& line, bool failure = true) {
  if (failure) {
    serviceLog().error(line);
  } else {
    serviceLog().notice(line);
  }
  if (!standardErrorIsLogged()) std::fprintf(stderr, "TeskVPNMacPacketTunnel: %s\n", line.c_str());
}

// The network state's lock for a serving mode; none when it may not serve, with the exit status
// in `status`: liveServiceStatus while another process serves the namespace, 1 after a restore
// held it past the patience (systemd then starts the service again), unavailableStatus when the
// lock cannot be taken at all (systemd does not start it again: only an admin can mend that).
// `refusing`: a run that then refuses its clients until it can take the lock; `why` gets what
// keeps an unavailable lock from being taken.
std::optional<NetworkStateLock> lockForService(int& status, bool refusing = false,
                                               std::string* why = nullptr) {
  auto acquired = NetworkStateLock::forService(kRestorePatience);
  if (acquired) return std::move(acquired.lock);
  if (why) *why = acquired.why;
  switch (acquired.refusal) {
    case NetworkStateLock::Refusal::liveService:
      tell("Another tunnel service already serves this network namespace (" + acquired.why +
           (refusing ? "); until it ends this one serves nobody and changes nothing, and tries "
                       "again whenever a client connects"
                     : "); this one does not start and changes nothing"));
      status = NetworkStateLock::liveServiceStatus;
      break;
    case NetworkStateLock::Refusal::timedOut:
      tell("A restore held the network state for longer than " +
           std::to_string(kRestorePatience.count()) + " ms; the service does not start");
      status = 1;
      break;
    case NetworkStateLock::Refusal::unavailable:
      tell("The lock of the network state cannot be taken (" + acquired.why +
           (refusing ? "); until an administrator mends it the service serves nobody and "
                       "changes nothing, and tries again whenever a client connects"
                     : "); the service does not start and changes nothing until an "
                       "administrator mends it"));
      status = NetworkStateLock::unavailableStatus;
      break;
  }
  return std::nullopt;
}

// Undoes what a killed run left installed. None when done; else the stop-code error that
// refuses starts until a retry succeeds, naming the cause (another program's nftables table,
// or state that could not be undone). What a live service of another network namespace owns (a
// journal it wrote in this state folder, resolv.conf it wrote) is left to it, and `liveOwner`
// (when given) names that namespace: no failure, though each start looks again and is refused
// while that service lives.
std::optional<PlatformError> restore(platform::TunnelNetwork& network,
                                     std::string* liveOwner = nullptr) {
  try {
    const platform::TunnelUndoReport report = network.restoreAtStartup();
    for (const std::string& route : report.replacedRoutes) {
      serviceLog().notice("Start-up restore left route ", route,
                          " to the program that replaced it");
    }
    if (!report.leftToNamespace.empty()) {
      serviceLog().notice(
          "Start-up restore left what the live tunnel service of network "
          "namespace ",
          report.leftToNamespace, " owns to it");
    }
    if (!report.leftToTunnel.empty()) {
      serviceLog().notice(
          "Start-up restore left what carries our marks to the live tunnel of TUN "
          "device ",
          report.leftToTunnel);
    }
    if (liveOwner) *liveOwner = report.leftToNamespace;
    return std::nullopt;
  } catch (const platform::TunnelNetworkError& error) {
    const std::int64_t code = networkStopCode(error);
    serviceLog().error("Start-up restore failed at ", platform::nameOf(error.part()), " errno ",
                       error.errorNumber(), "; starts are refused with code ", code);
    return PlatformError(std::string(OVRecoveryPolicy::providerDomain), code, std::nullopt,
                         static_cast<const PlatformError&>(error));
  } catch (const std::exception& error) {
    serviceLog().error("Start-up restore failed: ", error.what());
    return PlatformError(std::string(OVRecoveryPolicy::providerDomain),
                         OVNetworkStopCode::unrestoredNetwork);
  }
}

// How long the server waits for the start-up restore before it answers anyway, and how long a
// start that retries a failed restore waits for it before it is refused: each well within the
// application's 5 s for a hello and for a reply.
constexpr std::chrono::milliseconds kFirstRestoreAhead{2000};
constexpr std::chrono::milliseconds kRetryPatience{1000};

// Before each tunnel start: the serving process's claim on its network namespace
// (NetworkStateLock::keep). A claim another process has now, or a TUN device of ours that is not
// this process's, refuses the start as a live tunnel elsewhere does; one that cannot be kept at all
// as state not undone.
std::optional<PlatformError> keepClaim(NetworkStateLock& claim) {
  const NetworkStateLock::Claim kept = claim.keep();
  if (kept.remade) {
    serviceLog().notice("The lock file of the network state was gone: made and taken again");
  }
  if (kept.held) return std::nullopt;
  serviceLog().error("This service's claim on its network namespace is lost (", kept.why,
                     "); no tunnel starts");
  const platform::TunnelNetworkError error(platform::TunnelNetworkStep::removal,
                                           kept.refusal == NetworkStateLock::Refusal::unavailable
                                               ? EIO
                                               : platform::TunnelNetworkError::inUseElsewhere);
  return PlatformError(std::string(OVRecoveryPolicy::providerDomain), networkStopCode(error),
                       std::nullopt, static_cast<const PlatformError&>(error));
}

// Runs the service on an already listening acceptor until SIGTERM or SIGINT, holding `claim`.
// `healthClock`, when given, times the DNS health checks (test mode).
int serve(asio::io_context& io, TunnelServiceServer::Acceptor acceptor,
          const std::filesystem::path& stateFolder, gid_t group, const Arguments& args,
          NetworkStateLock& claim, Clock* healthClock = nullptr) {
  auto network = platform::LinuxTunnelNetwork::make(stateFolder,
                                                    option(args, "resolv-conf", "/etc/resolv.conf"),
                                                    option(args, "firewall-helper", ""));
  // A restore that failed leaves its journal (and any resolv.conf backup) in place; no tunnel
  // starts over it. It runs on a thread of its own, never on the loop: nearly always done within
  // moments, before the server answers anyone, but a firewall helper that hangs holds it up to the
  // helper's time-out, and no member's hello, status or start waits for that. A start that meets
  // a restore under way is refused at once; one that finds it failed retries it and waits a
  // moment.
  auto undo = StartupRestore::make(io.get_executor(),
                                   [network = network.get()] { return restore(*network); });
  undo->begin();

  const std::string sysfs = option(args, "sysfs", "/sys/class/net");
  TunnelConfigurationStore store(stateFolder);
  PacketTunnelProvider::Dependencies deps;
  deps.executor = io.get_executor();
  deps.clock = &SystemClock::shared();
  deps.healthClock = healthClock;
  deps.makeEngine = [] {
    auto engine = std::make_shared<LinkedOVEngine>();
    return PacketTunnelProvider::Engine{engine, [engine] { return engine->progressFlags(); },
                                        [engine] { return engine->errorFlags(); },
                                        [engine] { return engine->dropCounters(); }};
  };
  deps.openFlow = [] {
    return std::shared_ptr<platform::PacketFlow>(platform::TunPacketFlow::open());
  };
  deps.network = network.get();
  deps.makePathMonitor = platform::NetlinkPathMonitor::factory(sysfs);
  deps.watchPacketFilter = platform::NftablesTableWatch::factory();
  auto host = TunnelHost::make(io.get_executor(), store, [deps](const TunnelProviderContext& c) {
    return PacketTunnelProvider::make(c, deps);
  });
  // A state folder an administrator removed under the service is made again before the start
  // journals into it.
  host->setStartPrecondition([undo, stateFolder, &claim]() -> std::optional<PlatformError> {
    StateFolder::remakeIfGone(stateFolder);
    if (auto reason = undo->check()) return reason;
    return keepClaim(claim);
  });
  host->setStartPreparation([undo] { return undo->prepare(kRetryPatience); });
  // libcrypto sets up its default provider on first use: some milliseconds
  // that would otherwise fall into the first tunnel start.
  (void)crypto::sha256Hex(std::string_view());
  undo->waitAhead(kFirstRestoreAhead);
  auto server =
      TunnelServiceServer::make(io.get_executor(), std::move(acceptor), host, group, stateFolder);
  server->start();
  serviceLog().notice("Tunnel service ready");

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](std::error_code error, int) {
    if (error) return;
    serviceLog().notice("Tunnel service stopping");
    server->close();
    spawn(io.get_executor(),
          [](std::shared_ptr<TunnelHost> host, asio::io_context& io) -> Async<void> {
            co_await host->shutdown();
            io.stop();
          }(host, io));
  });
  io.run();
  // What the restore touches goes with this function.
  undo->waitUntilIdle();
  return 0;
}

// A socket-activated run whose lock cannot be taken (unavailableStatus: a file of another kind
// where the lock belongs, a read-only /run; or liveServiceStatus: a `serve` run by hand, another
// program's TUN device named like ours), or whose state folder cannot be used, stays up
// rather than exit: systemd would start it again for every connection still waiting, hundreds of
// times a minute, and the member's application, hearing nothing, would ask for a password that
// mends nothing. Until both can be had it serves nobody and changes nothing: each hello is
// answered that the service cannot serve (the application tells the member to ask an
// administrator), and the state folder and the lock are tried again whenever connections wait,
// so the first one after the administrator mended them is served. Returns the lock, or none
// after SIGTERM or SIGINT. `reason` was logged once already; the refused connections add no line,
// only a reason that changed (one mended, the other not) is logged once more.
std::optional<NetworkStateLock> refuseUntilLocked(asio::io_context& io, gid_t group,
                                                  const std::filesystem::path& state,
                                                  std::string reason) {
  // The refusing server takes a second descriptor of the socket and closes it when done, so the
  // serving one gets the first.
  const int fd = ::fcntl(kFirstListenFd, F_DUPFD_CLOEXEC, kFirstListenFd + 1);
  if (fd < 0) return std::nullopt;
  TunnelServiceServer::Acceptor acceptor(io, asio::local::stream_protocol(), fd);
  auto server = TunnelServiceServer::make(io.get_executor(), std::move(acceptor), nullptr, group);
  server->refuseEveryHello(refusal(TunnelServiceRefusal::networkStateUnavailable));
  std::optional<NetworkStateLock> lock;
  server->setBeforeAccepting([&] {
    std::string now;
    if (const auto problem = prepareStateFolder(state)) {
      now = *problem;
    } else {
      auto acquired = NetworkStateLock::forService(std::chrono::milliseconds(0));
      if (acquired) {
        lock = std::move(acquired.lock);
      } else {
        now = acquired.why.empty() ? "the lock of the network state is held" : acquired.why;
      }
    }
    if (!lock) {
      if (now != reason) {
        reason = now;
        serviceLog().error("The service still serves nobody: ", now);
      }
      return true;
    }
    serviceLog().notice(
        "The state folder can be used and the lock of the network state can be taken now: the "
        "service starts");
    server->close();
    io.stop();
    return false;
  });
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](std::error_code error, int) {
    if (error) return;
    server->close();
    io.stop();
  });
  server->start();
  io.run();
  signals.cancel();
  server->close();
  io.restart();
  return lock;
}

int runActivated(const std::vector<std::string>& rest) {
  Arguments args;
  if (!parseOptions(rest, args)) return 2;
  if (listenFdsFromSystemd() != 1) {
    std::fprintf(stderr, "TeskVPNMacPacketTunnel: expected one socket from systemd\n");
    return 2;
  }
  asio::io_context io;
  TunnelServiceServer::Acceptor acceptor(io, asio::local::stream_protocol(), kFirstListenFd);
  const std::filesystem::path state = option(args, "state", defaultStateFolder);
  const gid_t group = groupID(option(args, "group", defaultGroup));
  int refused = 0;
  std::string reason;
  std::optional<NetworkStateLock> owner;
  if (auto problem = prepareStateFolder(state)) {
    tell("The state folder cannot be used (" + *problem +
         "); until an administrator mends it the service serves nobody and changes nothing, "
         "and looks again whenever a client connects");
    reason = std::move(*problem);
    refused = NetworkStateLock::unavailableStatus;
  } else {
    owner = lockForService(refused, true, &reason);
  }
  if (!owner && (refused == NetworkStateLock::unavailableStatus ||
                 refused == NetworkStateLock::liveServiceStatus)) {
    owner = refuseUntilLocked(io, group, state, reason);
    if (!owner) return 0;
  }
  if (!owner) return refused;
  return serve(io, std::move(acceptor), state, group, args, *owner);
}

int runTestMode(const std::vector<std::string>& rest) {
  setLogDestination(LogDestination::standardError);
  Arguments args;
  const bool parsed = parseOptions(rest, args);
  constexpr int longestConnect = TeskOVClient::defaultConnectTimeout;
  const auto healthClockRate = wholeWithin(option(args, "health-clock-rate", "1"), 1, 100);
  const auto connectTimeout = wholeWithin(
      option(args, "connect-timeout", std::to_string(longestConnect)), 1, longestConnect);
  if (!parsed || !args.count("socket") || !args.count("state") || !args.count("group") ||
      !healthClockRate || !connectTimeout) {
    std::fprintf(stderr,
                 "usage: TeskVPNMacPacketTunnel serve --socket PATH --state DIR --group GROUP "
                 "[--sysfs DIR] [--resolv-conf FILE] [--firewall-helper FILE] "
                 "[--health-clock-rate N] [--connect-timeout S]\n");
    return 2;
  }
  TeskOVClient::setConnectTimeoutForTests(*connectTimeout);
  PacedClock healthClock(*healthClockRate);
  const gid_t group = groupID(args["group"]);
  const std::filesystem::path state = args["state"];
  if (const auto problem = prepareStateFolder(state)) {
    tell("The state folder cannot be used (" + *problem + "); the service does not start");
    return NetworkStateLock::unavailableStatus;
  }
  // Before anything else: a refused start leaves the live service's socket path alone too.
  int refused = 0;
  auto owner = lockForService(refused);
  if (!owner) return refused;
  asio::io_context io;
  const std::string path = args["socket"];
  std::filesystem::remove(path);
  TunnelServiceServer::Acceptor acceptor(io);
  acceptor.open();
  acceptor.bind(asio::local::stream_protocol::endpoint(path));
  if (::chown(path.c_str(), 0, group) != 0 || ::chmod(path.c_str(), 0660) != 0) {
    std::perror("TeskVPNMacPacketTunnel: socket ownership");
    return 1;
  }
  acceptor.listen();
  return serve(io, std::move(acceptor), state, group, args, *owner,
               *healthClockRate > 1 ? &healthClock : nullptr);
}

// An exit status given as option `key` (0 to 255), `fallback` when not given; none when it is
// not one.
std::optional<int> statusOption(const Arguments& args, const std::string& key, int fallback) {
  const auto given = args.find(key);
  if (given == args.end()) return fallback;
  return wholeWithin(given->second, 0, 255);
}

int runRestore(const std::vector<std::string>& rest) {
  Arguments args;
  if (!parseOptions(rest, args)) return 2;
  const auto liveServiceStatus =
      statusOption(args, "live-service-status", NetworkStateLock::liveServiceStatus);
  const auto unavailableStatus =
      statusOption(args, "unavailable-status", NetworkStateLock::unavailableStatus);
  if (!liveServiceStatus || !unavailableStatus) return 2;
  const std::filesystem::path state = option(args, "state", defaultStateFolder);
  if (const auto problem = prepareStateFolder(state)) {
    tell("The state folder cannot be used (" + *problem +
         "); nothing is undone until an administrator mends it");
    return *unavailableStatus;
  }
  const auto acquired = NetworkStateLock::forRestore(kRestorePatience);
  if (!acquired) {
    switch (acquired.refusal) {
      case NetworkStateLock::Refusal::liveService:
        // What is installed is that service's, which restored what an earlier run left at its
        // own start: a restore at boot or by hand that meets it has nothing to do.
        tell(
            "A tunnel service serves this network namespace: nothing is undone while it runs "
            "(stop it first)",
            false);
        return *liveServiceStatus;
      case NetworkStateLock::Refusal::timedOut:
        tell("Another restore held the network state for longer than " +
             std::to_string(kRestorePatience.count()) + " ms; nothing is undone");
        return 1;
      case NetworkStateLock::Refusal::unavailable:
        tell("The lock of the network state cannot be taken (" + acquired.why +
             "); nothing is undone until an administrator mends it");
        return *unavailableStatus;
    }
  }
  auto network =
      platform::LinuxTunnelNetwork::make(state, option(args, "resolv-conf", "/etc/resolv.conf"));
  std::string liveOwner;
  if (restore(*network, &liveOwner)) return 1;
  if (!liveOwner.empty()) {
    // The state folder is shared with a service that serves another network namespace (the
    // default folder, run there with `ip netns exec`): what it journals is its own.
    tell("A tunnel service in another network namespace (" + liveOwner +
             ") owns what this state folder's journal or resolv.conf names: that is not undone "
             "while it runs (stop it first)",
         false);
    return *liveServiceStatus;
  }
  return 0;
}

// The firewall helper mode, before anything else of main: the process runs one transaction and
// needs none of the service's set-up.
bool isFirewallHelper(int argc, char** argv) {
  return argc == 2 && std::string(argv[1]) == platform::NftablesPacketFilter::helperMode;
}

}  // namespace

int main(int argc, char** argv) {
  if (isFirewallHelper(argc, argv)) platform::NftablesTransaction::runHelper();
  // No core dumps and no ptrace by other users: the process holds tickets in memory.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::umask(077);
  // One malloc arena for every thread: packet buffers are allocated on one thread and freed on
  // another, and per-thread arenas would each keep their own high-water mark of them for no gain
  // at this process's few threads.
  ::mallopt(M_ARENA_MAX, 1);
  // Blocks of 128 KiB and more always come from and go back to the system. Left to itself,
  // malloc raises this bound to the largest block freed so far (a connect's large buffers), after
  // which the heap keeps up to twice that untrimmed for the tunnel's life. The heap's top is
  // given back beyond 1 MiB free, not at every 128 KiB: packets in flight make it rise and fall
  // under load.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // libcrypto serves the data channel's AEAD and a few hashes from its default provider; the
  // system's OpenSSL configuration is not read (see initialiseWithBuiltInDefaults).
  try {
    crypto::initialiseWithBuiltInDefaults();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "TeskVPNMacPacketTunnel: %s\n", error.what());
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // Modes by their first argument; no argument is the socket-activated service.
  const std::map<std::string, std::function<int(const std::vector<std::string>&)>> modes = {
      {"serve", runTestMode},
      {"restore", runRestore},
      {"install", platform::runInstallMode},
      {"uninstall", platform::runUninstallMode},
  };
  if (args.empty() || args.front().rfind("--", 0) == 0) return runActivated(args);
  auto mode = modes.find(args.front());
  if (mode == modes.end()) {
    std::fprintf(stderr, "TeskVPNMacPacketTunnel: unknown mode\n");
    return 2;
  }
  try {
    return mode->second(std::vector<std::string>(args.begin() + 1, args.end()));
  } catch (const std::exception& error) {
    serviceLog().error("Tunnel service failed: ", error.what());
    if (!standardErrorIsLogged())
      std::fprintf(stderr, "TeskVPNMacPacketTunnel: %s\n", error.what());
    return 1;
  }
}
