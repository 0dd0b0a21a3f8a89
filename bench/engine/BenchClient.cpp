// ovpn-bench-client: runs our engine as its own process for the benchmark
// (bench/ovpn-bench), with a real tun device relayed to the engine's tunnel
// descriptor the way the packet bridge does it: on the engine's own loop. Prints "CONNECTED <ms>"
// (time from start) once connected; stops on SIGTERM or SIGINT.
//
//   ovpn-bench-client NETNS PROFILE USER TICKET_FILE TUN_NAME ADDRESS/PREFIX ROUTE GATEWAY
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "BenchFiles.hpp"
#include "Testing/KernelTunnel.hpp"
#include "ovpn/Client.hpp"

namespace {

using bench::readFile;

class BenchClient : public ovpn::Client {
 public:
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int enginePeer = -1;
  int peer = -1;
  char** args = nullptr;  // main's: NETNS ... TUN ADDRESS ROUTE GATEWAY
  std::unique_ptr<ovpn::testing::KernelTunnel> tunnel;

  void event(const ovpn::Event& e) override {
    if (e.name == "CONNECTED") {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
      std::printf("CONNECTED %lld\n", static_cast<long long>(ms));
      std::fflush(stdout);
    } else if (e.error) {
      std::fprintf(stderr, "engine: %s %s\n", e.name.c_str(), e.info.c_str());
    }
  }
  int tun_builder_establish() override {
    enginePeer = bench::deviceSocketPair(peer, 256 * 1024);
    if (enginePeer < 0) return -1;
    // The device's packets and the engine's meet on the session's loop: no thread hand-off.
    tunnel = std::make_unique<ovpn::testing::KernelTunnel>(args[1], args[5], args[6], args[7],
                                                           args[8], peer, this);
    return tunnel->ok() ? enginePeer : -1;
  }
};

BenchClient* gClient = nullptr;
void onSignal(int) {
  if (gClient) gClient->stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr, "usage: %s NETNS PROFILE USER TICKET_FILE TUN ADDRESS ROUTE GATEWAY\n",
                 argv[0]);
    return 2;
  }
  int ns = ::open((std::string("/run/netns/") + argv[1]).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    std::perror("setns");
    return 1;
  }
  ::close(ns);
  BenchClient client;
  client.args = argv;
  gClient = &client;
  ::signal(SIGTERM, onSignal);
  ::signal(SIGINT, onSignal);
  ovpn::Config config;
  config.content = readFile(argv[2]);
  std::string ticket = readFile(argv[4]);
  while (!ticket.empty() && (ticket.back() == '\n')) ticket.pop_back();
  if (auto ev = client.eval_config(config); ev.error) {
    std::fprintf(stderr, "profile refused: %s\n", ev.message.c_str());
    return 1;
  }
  if (client.provide_creds({argv[3], ticket}).error) return 1;
  ovpn::Status st = client.connect();
  gClient = nullptr;
  client.tunnel.reset();
  if (client.peer >= 0) ::close(client.peer);
  if (client.enginePeer >= 0) ::close(client.enginePeer);
  if (st.error) std::fprintf(stderr, "connect: %s\n", st.message.c_str());
  return st.error ? 1 : 0;
}
