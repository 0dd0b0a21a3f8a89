/*
 * Runs the engine's client for tests and records what it does. A connect thread, optionally moved
 * into a named network namespace first, runs connect() and keeps its status and return time for
 * join() and connectReturnedAt(). Events and log lines are appended under one mutex and announced
 * on one condition variable, which waitForEvent and waitForLog wait on with predicates over
 * everything recorded so far. Each tunnel-builder callback is recorded as a text line before its
 * answer; establish hands the engine one end of a datagram socket pair. From the second successful
 * TLS setup on, a verify hook counts on which thread the server certificate is checked and runs
 * the test's callback before the engine's own check.
 */
#include "Testing/RecordingClient.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

namespace ovpn::testing {

RecordingClient::RecordingClient() = default;

// The connect thread is joined before the socket pair is closed, so the engine's end is not closed
// while connect() may still be running on it.
RecordingClient::~RecordingClient() {
  stop();
  if (thread_.joinable()) thread_.join();
  if (tunEngine_ >= 0) ::close(tunEngine_);
  if (tunPeer_ >= 0) ::close(tunPeer_);
}

void RecordingClient::startConnect(const std::string& netns) {
  thread_ = std::thread([this, netns] {
    // Stored first on the new thread, so renegotiationVerify can tell whether a certificate check
    // runs on connect()'s thread.
    connectThread_ = std::this_thread::get_id();
    if (!netns.empty()) {
      // setns moves only this thread into the namespace; /run/netns/<name> is where iproute2 keeps
      // named namespaces.
      int fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        // connect() never runs on this path and returnedAt_ keeps its default value.
        status_ = {true, "", "cannot enter " + netns};
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    status_ = connect();
    // Written on the connect thread without the lock; join() makes it visible to the caller.
    returnedAt_ = std::chrono::steady_clock::now();
  });
}

// Without a started thread this returns the default-constructed Status.
Status RecordingClient::join() {
  if (thread_.joinable()) thread_.join();
  return status_;
}

// The predicate scans every event recorded so far, so an event that came before the call ends the
// wait at once; event() and log() both notify.
bool RecordingClient::waitForEvent(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : events_) {
      if (r.event.name == name) return true;
    }
    return false;
  });
}

std::vector<RecordingClient::Recorded> RecordingClient::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingClient::eventNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& r : events_) names.push_back(r.event.name);
  return names;
}

// Counts over a copy taken under the lock by eventNames(), so no lock is held while comparing.
int RecordingClient::count(const std::string& name) const {
  int n = 0;
  for (const auto& e : eventNames()) n += e == name;
  return n;
}

std::vector<std::string> RecordingClient::builderCalls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// A linear scan of the engine's stats by name; -1 when no stat has that name.
long long RecordingClient::stat(const std::string& name) const {
  for (int i = 0; i < stats_n(); ++i) {
    if (stats_name(i) == name) return stats_value(i);
  }
  return -1;
}

// The lock is released before notify_all, so woken waiters can take the mutex at once.
void RecordingClient::event(const Event& e) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({e, std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
}

int RecordingClient::logCountLocked(const std::string& part) const {
  return static_cast<int>(std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

int RecordingClient::logCount(const std::string& part) const {
  std::lock_guard lock(mutex_);
  return logCountLocked(part);
}

bool RecordingClient::waitForLog(const std::string& part, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return logCountLocked(part) > 0; });
}

void RecordingClient::log(const LogInfo& l) {
  std::lock_guard lock(mutex_);
  logs_.push_back(l.text);
  cv_.notify_all();
  // Any value of the variable, set at all, echoes each line to stderr.
  if (std::getenv("TESK_ENGINE_TEST_LOG") != nullptr) std::cerr << "engine: " << l.text << "\n";
}

struct RecordingClient::VerifyHook {
  RecordingClient* client;
  const mbedtls_ssl_config* conf;  // its callback holds the engine's own checks
};

// Failing setups are not counted, since ++tlsSetups_ only runs when rc is 0. Example: the first
// successful setup (the initial handshake) keeps the engine's own verification; the second and
// later ones get a hook.
int RecordingClient::tls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  tlsSetupCalled_ = true;
  int rc = Client::tls_ssl_setup(ssl, conf);
  if (rc != 0 || ++tlsSetups_ == 1) return rc;
  // mbedtls keeps only the raw pointer, so each hook stays owned by verifyHooks_ for the client's
  // lifetime.
  verifyHooks_.push_back(std::make_unique<VerifyHook>(VerifyHook{this, conf}));
  mbedtls_ssl_set_verify(ssl, &RecordingClient::renegotiationVerify, verifyHooks_.back().get());
  return 0;
}

int RecordingClient::renegotiationVerify(void* hook, mbedtls_x509_crt* crt, int depth,
                                         std::uint32_t* flags) {
  auto* h = static_cast<VerifyHook*>(hook);
  RecordingClient& c = *h->client;
  // Depth 0 is the server's own certificate; counting and the test callback happen once per check,
  // while the engine's callback still runs for every depth with the flags the test may have
  // raised.
  if (depth == 0) {
    if (std::this_thread::get_id() == c.connectThread_.load()) {
      ++c.renegotiationVerifiesOnConnectThread;
    } else {
      ++c.renegotiationVerifiesElsewhere;
    }
    if (c.onRenegotiationVerify) c.onRenegotiationVerify(flags);
  }
  return h->conf->f_vrfy(h->conf->p_vrfy, crt, depth, flags);
}

// The call is recorded even when refused, so builderCalls() also shows calls made while stopping.
bool RecordingClient::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  return !stopping.load();
}

bool RecordingClient::tun_builder_new() {
  return record("new");
}

bool RecordingClient::tun_builder_set_layer(int layer) {
  // Only layer 3 is accepted, whether or not stopping is set.
  record("layer " + std::to_string(layer));
  return layer == 3;
}

bool RecordingClient::tun_builder_set_remote_address(const std::string& address, bool ipv6) {
  return record("remote " + address + (ipv6 ? " v6" : " v4"));
}

bool RecordingClient::tun_builder_add_address(const std::string& address, int prefix,
                                              const std::string& gateway, bool ipv6, bool net30) {
  bool ok = record("address " + address + "/" + std::to_string(prefix) + " gw " + gateway +
                   (ipv6 ? " v6" : " v4") + (net30 ? " net30" : ""));
  // A net30 address is recorded but always refused.
  return ok && !net30;
}

bool RecordingClient::tun_builder_reroute_gw(bool ipv4, bool ipv6, unsigned int flags) {
  return record(std::string("reroute ") + (ipv4 ? "v4" : "-") + (ipv6 ? " v6" : " -") + " " +
                std::to_string(flags));
}

bool RecordingClient::tun_builder_add_route(const std::string& address, int prefix, int,
                                            bool ipv6) {
  return record("route " + address + "/" + std::to_string(prefix) + (ipv6 ? " v6" : " v4"));
}

bool RecordingClient::tun_builder_exclude_route(const std::string& address, int prefix, int,
                                                bool ipv6) {
  return record("exclude " + address + "/" + std::to_string(prefix) + (ipv6 ? " v6" : " v4"));
}

bool RecordingClient::tun_builder_set_dns_options(const DnsOptions& dns) {
  std::string s = "dns";
  // Each address is prefixed with its server's priority, e.g. one priority-0 server with two
  // addresses gives "dns 0:a 0:b", then " search:d" per search domain.
  for (const auto& [prio, server] : dns.servers) {
    for (const auto& a : server.addresses) s += " " + std::to_string(prio) + ":" + a.address;
  }
  for (const auto& d : dns.search_domains) s += " search:" + d.domain;
  return record(s);
}

bool RecordingClient::tun_builder_set_mtu(int mtu) {
  return record("mtu " + std::to_string(mtu));
}

bool RecordingClient::tun_builder_set_session_name(const std::string& name) {
  return record("session " + name);
}

int RecordingClient::tun_builder_establish() {
  if (!record("establish")) return -1;
  int sv[2];
  // Non-blocking datagram pair: the engine gets sv[0] and tests use sv[1] through tunPeer(); both
  // close in the destructor.
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  tunEngine_ = sv[0];
  tunPeer_ = sv[1];
  return tunEngine_;
}

// Only recorded; the socket pair stays open until the client is destroyed.
void RecordingClient::tun_builder_teardown(bool disconnect) {
  record(std::string("teardown ") + (disconnect ? "true" : "false"));
}

}  // namespace ovpn::testing
