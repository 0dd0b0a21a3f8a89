/*
 * Unit tests for Client that need no server: the statistics table, configuration and credential
 * checks, the effect of stop() before connect(), the TLS host name, and descriptor watching on the
 * session's loop. Profiles come from profile(), which wraps captured CA and tls-crypt-v2 key
 * material around a TCP remote. The watching test points the session at a loopback listener that
 * never answers. connect() therefore stays in its loop while a datagram socket pair drives the
 * watch, and returns only after the read action calls stop().
 */
#include "ovpn/Client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "Testing/CapturedExchange.hpp"
#include "Testing/LoopbackPeer.hpp"

namespace ovpn {
namespace {

namespace captured = testing::captured;

std::string profile(const std::string& remote = "192.0.2.1 1194") {
  return "client\ndev tun\nproto tcp-client\nremote " + remote +
         "\nremote-cert-tls server\nverify-x509-name vpn.example.test name\n"
         "tls-version-min 1.2\nreneg-sec 0\nauth-user-pass\n<ca>\n" +
         captured::kCaPem + "</ca>\n<tls-crypt-v2>\n" + captured::kTlsCryptV2ClientKeyPem +
         "</tls-crypt-v2>\n";
}

// Whether thread `task` of this process is blocked (state S in its /proc status).
bool taskSleeping(pid_t task) {
  // Reads the kernel's per-thread status file; if the file cannot be opened, there are no lines
  // and the result is false.
  std::ifstream status("/proc/self/task/" + std::to_string(task) + "/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 tests whether the line starts with "State:".
    if (line.rfind("State:", 0) == 0) return line.find("S (sleeping)") != std::string::npos;
  }
  return false;
}

struct EventLog : Client {
  std::vector<std::string> names;
  void event(const Event& e) override { names.push_back(e.name); }
};

TEST(Client, StatisticsHoldTheNineteenErrorNames) {
  std::set<std::string> names;
  // Collecting into a set lets the size check below catch a name that appears twice.
  for (int i = 0; i < Client::stats_n(); ++i) names.insert(Client::stats_name(i));
  for (const char* n :
       {"NETWORK_RECV_ERROR", "NETWORK_EOF_ERROR", "NETWORK_SEND_ERROR",  "TCP_CONNECT_ERROR",
        "HANDSHAKE_TIMEOUT",  "KEEPALIVE_TIMEOUT", "CONNECTION_TIMEOUT",  "SSL_ERROR",
        "CERT_VERIFY_FAIL",   "TLS_AUTH_FAIL",     "TLS_CRYPT_META_FAIL", "HMAC_ERROR",
        "TUN_READ_ERROR",     "TUN_WRITE_ERROR",   "TUN_FRAMING_ERROR",   "TUN_SETUP_FAILED",
        "TCP_SIZE_ERROR",     "KEY_STATE_ERROR",   "DECRYPT_ERROR",       "BYTES_IN",
        "BYTES_OUT"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(Client::stats_n()));  // no duplicates
  // Indices outside 0 to stats_n() - 1 give an empty name and a zero value instead of failing.
  EXPECT_EQ(Client::stats_name(-1), "");
  EXPECT_EQ(Client::stats_name(Client::stats_n()), "");
  Client c;
  EXPECT_EQ(c.stats_value(-1), 0);
  EXPECT_EQ(c.stats_value(0), 0);
}

TEST(Client, EvalConfigAndCredentials) {
  Client c;
  Config config;
  config.content = profile();
  auto ok = c.eval_config(config);
  EXPECT_FALSE(ok.error) << ok.message;
  EXPECT_EQ(ok.remoteHost, "192.0.2.1");
  EXPECT_EQ(ok.remotePort, "1194");
  // Each change alone must make evaluation fail; a fresh Client per case keeps one refusal from
  // affecting the next.
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& x) { x.protoOverride = "udp"; },
           [](Config& x) { x.compressionMode = "yes"; },
           [](Config& x) { x.content += "cipher AES-128-CBC\n"; },
       }) {
    Config bad = config;
    change(bad);
    EXPECT_TRUE(Client().eval_config(bad).error);
  }
  // Credentials are refused when either part is empty, the user name holds a newline, or the
  // password holds a NUL byte; the three-byte string constructor keeps that embedded NUL.
  EXPECT_FALSE(c.provide_creds({"tesktcp-abc", std::string(43, 'A')}).error);
  EXPECT_TRUE(c.provide_creds({"", "x"}).error);
  EXPECT_TRUE(c.provide_creds({"user", ""}).error);
  EXPECT_TRUE(c.provide_creds({"user\nx", "x"}).error);
  EXPECT_TRUE(c.provide_creds({"user", std::string("a\0b", 3)}).error);
}

TEST(Client, ConnectNeedsConfigurationAndStopBeforehandEndsAtOnce) {
  EventLog unconfigured;
  // Without eval_config, connect() fails before any session starts, so no event is reported.
  EXPECT_TRUE(unconfigured.connect().error);
  EXPECT_TRUE(unconfigured.names.empty());

  EventLog c;
  Config config;
  config.content = profile();
  ASSERT_FALSE(c.eval_config(config).error);
  ASSERT_FALSE(c.provide_creds({"user", "pass"}).error);
  // A stop() before connect() is kept: connect() then returns without error and reports only
  // DISCONNECTED.
  c.stop();
  EXPECT_FALSE(c.connect().error);
  EXPECT_EQ(c.names, std::vector<std::string>{"DISCONNECTED"});
}

TEST(Client, DefaultTlsSetupNamesTheServer) {
  Client c;
  Config config;
  config.content = profile();
  ASSERT_FALSE(c.eval_config(config).error);
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config_init(&conf);
  mbedtls_ssl_init(&ssl);
  ASSERT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT),
            0);
  // The expected host name is the one on the profile's verify-x509-name line.
  EXPECT_EQ(c.tls_ssl_setup(&ssl, &conf), 0);
  ASSERT_NE(ssl.hostname, nullptr);
  EXPECT_STREQ(ssl.hostname, "vpn.example.test");  // SNI and Mbed TLS's own name check
  mbedtls_ssl_free(&ssl);
  mbedtls_ssl_config_free(&conf);
}

// The session of this client waits at a local listener that never answers; from its first event
// it serves one end of a socket pair on the session's loop.
struct WatchingClient : Client {
  int fd = -1;
  std::atomic<bool> wantFourth{false};
  std::thread::id loop;
  bool watched = false;
  bool armedWritable = false;
  int writableRuns = 0;
  std::vector<std::thread::id> readers;  // the thread of each run of the read action

  void event(const Event& e) override {
    if (e.name != "RESOLVE") return;
    loop = std::this_thread::get_id();
    // Registered from the session's own event callback; the same call made from the test thread
    // returns false.
    watched = watch_descriptor(fd, [this] {
      char byte;
      // The socket pair is SOCK_DGRAM, so each one-byte recv consumes one whole datagram;
      // MSG_DONTWAIT makes a run with nothing queued fail the assertion instead of blocking the
      // loop.
      ASSERT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 1);  // one datagram per run
      readers.push_back(std::this_thread::get_id());
      if (readers.size() == 3) wantFourth = true;  // the fourth comes to an idle descriptor
      if (readers.size() == 4) stop();             // the watch ends with the session
    });
    armedWritable = when_descriptor_writable(fd, [this] { ++writableRuns; });
  }
};

TEST(Client, AWatchedDescriptorIsServedOnTheSessionsOwnThreadUntilTheSessionEnds) {
  int port = 0;
  const int listener = testing::listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);

  WatchingClient c;
  c.fd = pair[0];
  Config config;
  config.content = profile("127.0.0.1 " + std::to_string(port));
  ASSERT_FALSE(c.eval_config(config).error);
  ASSERT_FALSE(c.provide_creds({"user", "pass"}).error);
  EXPECT_FALSE(c.watch_descriptor(pair[0], [] {}));  // not from a thread outside the session
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
  // The fourth datagram goes once the loop has gone back to waiting after the third run.
  const pid_t loopTask = ::gettid();
  // Waits until three runs are done and the loop thread is blocked, so the fourth datagram must
  // wake an idle loop instead of being drained with the first three.
  std::thread late([&] {
    while (!c.wantFourth) std::this_thread::yield();
    while (!taskSleeping(loopTask)) std::this_thread::yield();
    ::send(pair[1], "x", 1, 0);
  });
  c.connect();
  late.join();

  EXPECT_TRUE(c.watched);
  EXPECT_TRUE(c.armedWritable);
  // The writable action runs once, although the socket stays writable.
  EXPECT_EQ(c.writableRuns, 1);
  ASSERT_EQ(c.readers.size(), 4u);  // three waiting datagrams: three runs from one readiness
  for (const auto& reader : c.readers) EXPECT_EQ(reader, c.loop);
  EXPECT_EQ(c.loop, std::this_thread::get_id());  // connect()'s caller
  // Once connect() has returned, watching is refused again.
  EXPECT_FALSE(c.watch_descriptor(pair[0], [] {}));
  EXPECT_NE(::fcntl(pair[0], F_GETFD), -1);  // the host's descriptor stays open
  ::close(pair[0]);
  ::close(pair[1]);
  ::close(listener);
}

}  // namespace
}  // namespace ovpn
