// A Client for tests: records events and tunnel-builder calls, refuses what
// the packet-tunnel bridge refuses (net30, anything while stopping), and
// hands out one end of a datagram socket pair as the tunnel descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovpn/Client.hpp"

namespace ovpn::testing {

class RecordingClient : public Client {
 public:
  struct Recorded {
    Event event;
    std::chrono::steady_clock::time_point at;
  };

  RecordingClient();
  ~RecordingClient() override;

  // Waits until an event of that name was seen; false after the time-out.
  bool waitForEvent(const std::string& name, std::chrono::milliseconds timeout);
  std::vector<Recorded> events() const;
  std::vector<std::string> eventNames() const;
  int count(const std::string& name) const;
  // Log lines so far that contain `part`.
  int logCount(const std::string& part) const;
  // Waits until a log line contains `part`; false after the time-out.
  bool waitForLog(const std::string& part, std::chrono::milliseconds timeout);
  std::vector<std::string> builderCalls() const;
  long long stat(const std::string& name) const;
  bool tlsSetupCalled() const { return tlsSetupCalled_.load(); }
  // The test's end of the tunnel descriptor (-1 before establish).
  int tunPeer() const { return tunPeer_; }

  // Connects on a new thread, inside the named network namespace when given.
  void startConnect(const std::string& netns = {});
  // Joins the connect thread; returns the status.
  Status join();
  std::chrono::steady_clock::time_point connectReturnedAt() const { return returnedAt_; }

  void event(const Event& e) override;
  void log(const LogInfo& l) override;
  void clock_tick() override { ++ticks; }
  std::atomic<int> ticks{0};
  int tls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) override;

  bool tun_builder_new() override;
  bool tun_builder_set_layer(int layer) override;
  bool tun_builder_set_remote_address(const std::string& address, bool ipv6) override;
  bool tun_builder_add_address(const std::string& address, int prefix, const std::string& gateway,
                               bool ipv6, bool net30) override;
  bool tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) override;
  bool tun_builder_add_route(const std::string& address, int prefix, int metric,
                             bool ipv6) override;
  bool tun_builder_exclude_route(const std::string& address, int prefix, int metric,
                                 bool ipv6) override;
  bool tun_builder_set_dns_options(const DnsOptions& dns) override;
  bool tun_builder_set_mtu(int mtu) override;
  bool tun_builder_set_session_name(const std::string& name) override;
  int tun_builder_establish() override;
  void tun_builder_teardown(bool disconnect) override;

  using Client::startDataPacketIdsAt;

  // Runs inside each renegotiation's check of the server certificate (on whatever thread the
  // engine verifies it), before the engine's own checks; may add verify flags. Set before connect.
  std::function<void(std::uint32_t* flags)> onRenegotiationVerify;
  // Renegotiations' server certificate checks that ran on connect()'s thread and elsewhere.
  std::atomic<int> renegotiationVerifiesOnConnectThread{0};
  std::atomic<int> renegotiationVerifiesElsewhere{0};

  std::atomic<bool> stopping{false};  // set by tests that stop; builder calls then refuse

 private:
  // logCount() under the lock.
  int logCountLocked(const std::string& part) const;
  bool record(std::string call);
  struct VerifyHook;
  static int renegotiationVerify(void* hook, mbedtls_x509_crt* crt, int depth,
                                 std::uint32_t* flags);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
  std::vector<std::string> calls_;
  std::vector<std::string> logs_;
  std::atomic<bool> tlsSetupCalled_{false};
  int tunEngine_ = -1;
  int tunPeer_ = -1;
  std::thread thread_;
  std::atomic<std::thread::id> connectThread_{};
  int tlsSetups_ = 0;                                     // on connect()'s thread
  std::vector<std::unique_ptr<VerifyHook>> verifyHooks_;  // outlive the TLS objects
  Status status_;
  std::chrono::steady_clock::time_point returnedAt_;
};

}  // namespace ovpn::testing
