// ovpn-bench-renewal: connects our engine to a test server that renegotiates every few seconds and
// prints, for each new key, the time from the server's soft reset to the key's agreement (key
// method 2 complete), and whether the handshake job came back late and the session took the work
// back. bench/engine-renewal runs it with busy loops on its cores. Stops after RENEWALS keys.
// Given TUN (a device name), the tunnel is a real TUN device in the client's namespace with the
// pushed address and routes, relayed on the session's loop as the tunnel service relays its
// device, so traffic can run through it meanwhile; "CONNECTED" is printed once it is up.
//
//   ovpn-bench-renewal NETNS|- PROFILE USER TICKET_FILE RENEWALS [TUN]
//
// RENEWAL_TRACE=1 also prints the engine's log lines during each renewal, with their time.
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "BenchFiles.hpp"
#include "Testing/KernelTunnel.hpp"
#include "ovpn/Client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using bench::readFile;

class RenewalClient : public ovpn::Client {
 public:
  int wanted = 0;
  int renewed = 0;
  bool failed = false;
  int peer = -1;
  int enginePeer = -1;
  std::string netns;   // "" when already in the client's namespace
  std::string device;  // the TUN device's name, or "" for a bare socket pair
  std::string address, route, gateway;
  std::unique_ptr<ovpn::testing::KernelTunnel> tunnel;

  // Every callback runs on connect()'s thread.
  void log(const ovpn::LogInfo& l) override {
    const auto now = Clock::now();
    if (std::getenv("RENEWAL_TRACE") && started_) {
      std::printf("  +%.0f %s\n",
                  std::chrono::duration<double, std::milli>(now - *started_).count(),
                  l.text.c_str());
    }
    if (l.text.find("server started renegotiation of key") != std::string::npos) {
      started_ = now;
      late_ = false;
    } else if (l.text.find("is late") != std::string::npos) {
      late_ = true;
    } else if (started_ && l.text.find("key method 2 complete on key") != std::string::npos) {
      const double ms = std::chrono::duration<double, std::milli>(now - *started_).count();
      std::printf("RENEWAL %.1f %s\n", ms, late_ ? "taken-back" : "job");
      std::fflush(stdout);
      started_.reset();
      if (++renewed >= wanted) stop();
    }
  }
  void event(const ovpn::Event& e) override {
    if (e.name == "CONNECTED") {
      std::printf("CONNECTED\n");
      std::fflush(stdout);
    }
    if (e.error) {
      std::fprintf(stderr, "engine: %s %s\n", e.name.c_str(), e.info.c_str());
      failed = true;
    }
  }
  bool tun_builder_add_address(const std::string& a, int prefix, const std::string& gw, bool,
                               bool) override {
    address = a + "/" + std::to_string(prefix);
    gateway = gw;
    return true;
  }
  bool tun_builder_add_route(const std::string& a, int prefix, int, bool) override {
    if (route.empty()) route = a + "/" + std::to_string(prefix);
    return true;
  }
  int tun_builder_establish() override {
    enginePeer = bench::deviceSocketPair(peer, device.empty() ? 0 : 256 * 1024);
    if (enginePeer < 0 || device.empty()) return enginePeer;
    tunnel = std::make_unique<ovpn::testing::KernelTunnel>(netns, device, address, route, gateway,
                                                           peer, this);
    return tunnel->ok() ? enginePeer : -1;
  }

 private:
  std::optional<Clock::time_point> started_;
  bool late_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s NETNS PROFILE USER TICKET_FILE RENEWALS [TUN]\n", argv[0]);
    return 2;
  }
  // "-": already in the client's namespace (run there with fewer capabilities than setns needs).
  if (std::string(argv[1]) != "-") {
    int ns = ::open((std::string("/run/netns/") + argv[1]).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
      std::perror("setns");
      return 1;
    }
    ::close(ns);
  }
  RenewalClient client;
  client.wanted = std::stoi(argv[5]);
  if (std::string(argv[1]) != "-") client.netns = argv[1];
  if (argc == 7) client.device = argv[6];
  ovpn::Config config;
  config.content = readFile(argv[2]);
  std::string ticket = readFile(argv[4]);
  while (!ticket.empty() && ticket.back() == '\n') ticket.pop_back();
  if (auto ev = client.eval_config(config); ev.error) {
    std::fprintf(stderr, "profile refused: %s\n", ev.message.c_str());
    return 1;
  }
  if (client.provide_creds({argv[3], ticket}).error) return 1;
  ovpn::Status st = client.connect();
  client.tunnel.reset();
  if (client.peer >= 0) ::close(client.peer);
  if (client.enginePeer >= 0) ::close(client.enginePeer);
  if (st.error) std::fprintf(stderr, "connect: %s\n", st.message.c_str());
  return st.error || client.failed || client.renewed < client.wanted ? 1 : 0;
}
