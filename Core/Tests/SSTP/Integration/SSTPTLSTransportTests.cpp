/*
 * Tests SSTPTLSTransport directly against SSTPTestTLSServer, whose per-connection handler runs on
 * a server thread while the client runs on the test's io_context. The fixture builds each
 * transport with a trust PEM, a handshake timeout in seconds, consumer-driven reads and a host.
 * Its events() stream yields ready first (carrying the server's leaf certificate in DER), then
 * byte deliveries, then a normal end or an SSTPTLSError. nextOf flattens each outcome into one
 * string so a single EXPECT_EQ checks it. Cases cover pacing by consumedBytes, certificate
 * verification, timeouts, write limits, constructor argument checks and the ways a stream ends.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskCore/sstp/SSTPTLSTransport.hpp"
#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/SSTPTestTLSServer.hpp"
#include "Testing/TestCertificates.hpp"

namespace tesk {
namespace {

using testing::SSTPTestTLSConnection;
using testing::SSTPTestTLSServer;
using testing::TestCertificates;

sstp::Bytes bytesOf(const std::string& text) {
  return sstp::Bytes(text.begin(), text.end());
}

// "ready", "bytes:<text>", "end" (finished normally) or the error's name.
Async<std::string> nextOf(SSTPTLSEventStream& stream) {
  try {
    auto event = co_await stream.next();
    // An empty optional is the stream finishing without error.
    if (!event) co_return "end";
    if (event->kind == SSTPTLSEvent::Kind::ready) co_return "ready";
    co_return "bytes:" + std::string(event->data.begin(), event->data.end());
  } catch (const SSTPTLSError& e) {
    co_return e.what();
  }
}

class SSTPTLSTransportTest : public ::testing::Test {
 protected:
  // An empty trustPEM passes no trust PEM at all; the timeout is in seconds, e.g. 0.2 gives the
  // roughly 190 ms wait checked below.
  std::unique_ptr<SSTPTLSTransport> transport(std::uint16_t port, const std::string& trustPEM,
                                              double timeout = 5, bool consumerDriven = true,
                                              const std::string& host = "localhost") {
    return std::make_unique<SSTPTLSTransport>(
        io.get_executor(), host, port, timeout, std::nullopt, consumerDriven, SystemClock::shared(),
        SSTPTLSTransport::Options{trustPEM.empty() ? std::nullopt : std::optional(trustPEM)});
  }

  asio::io_context io;
  TestCertificates certs = TestCertificates::make({"localhost"});
};

TEST_F(SSTPTLSTransportTest, ReadyCarriesTheLeafAndBytesFlowAtTheConsumersPace) {
  // Atomic because the server thread polls it while the test thread sets it.
  std::atomic<bool> secondAllowed{false};
  std::mutex receivedMutex;  // the server thread writes, the test reads
  std::string received;
  SSTPTestTLSServer server({certs.serverCertPEM, certs.serverKeyPEM},
                           [&](SSTPTestTLSConnection& c) {
                             c.write(bytesOf("first"));
                             // The server holds its second write until the test allows it, or
                             // until the server shuts down.
                             while (!secondAllowed && !c.stopping())
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                             c.write(bytesOf("second"));
                             // Waits for exactly the four bytes of "ping" and keeps them under the
                             // lock for the test thread to read.
                             if (auto in = c.readExactly(4)) {
                               std::lock_guard lock(receivedMutex);
                               received.assign(in->begin(), in->end());
                             }
                           });
  auto tls = transport(server.port(), certs.caPEM);
  auto events = tls->events();
  testing::runAsync(io, [&]() -> Async<void> {
    // The first event must be ready, and its data the DER of the server's leaf certificate.
    auto ready = co_await events->next();
    EXPECT_TRUE(ready && ready->kind == SSTPTLSEvent::Kind::ready);
    if (ready) {
      EXPECT_EQ(ready->data, SSTPTestTLSServer::derOf(certs.serverCertPEM));
    }
    EXPECT_EQ(co_await nextOf(*events), "bytes:first");
    // Nothing more is read until the consumer says it used the delivery.
    secondAllowed = true;
    // The server has time to write "second" and the io_context is drained, yet no delivery may
    // appear, because consumedBytes has not been called yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    testing::drain(io);
    co_await tls->send(bytesOf("ping"));
    // Only consumedBytes lets the transport read the next delivery.
    tls->consumedBytes();
    tls->consumedBytes();  // a second call starts no second read
    EXPECT_EQ(co_await nextOf(*events), "bytes:second");
  });
  // The client sent the host "localhost" as its server name.
  EXPECT_EQ(server.serverNames(), (std::vector<std::string>{"localhost"}));
  // After cancel the pending stream reports closed, not a normal end.
  tls->cancel();
  testing::runAsync(
      io, [&]() -> Async<void> { EXPECT_EQ(co_await nextOf(*events), "SSTPTLSError.closed"); });
  auto receivedText = [&] {
    std::lock_guard lock(receivedMutex);
    return received;
  };
  // Polls for up to one second (100 × 10 ms) for the server thread to store what it read.
  for (int i = 0; i < 100 && receivedText().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(receivedText(), "ping");
}

TEST_F(SSTPTLSTransportTest, VerificationFailuresEndBeforeReady) {
  const auto otherName = TestCertificates::make({"other.test"});
  const auto otherCA = TestCertificates::make({"localhost"});
  // Negative start and end place the validity window wholly before now; (-1, 1) spans now.
  const auto expired = SSTPTestTLSServer::selfSigned("localhost", -3, -1);
  const auto current = SSTPTestTLSServer::selfSigned("localhost", -1, 1);
  struct Case {
    const char* what;
    SSTPTestTLSServer::Options server;
    std::string trust;
    std::string outcome;
  };
  // The control case shows a valid setup reaches ready, so each failure comes from the one thing
  // its case changes.
  const Case cases[] = {
      {"self-signed and current (control)",
       {current.first, current.second},
       current.first,
       "ready"},
      {"wrong name",
       {otherName.serverCertPEM, otherName.serverKeyPEM},
       otherName.caPEM,
       "SSTPTLSError.connectionFailed"},
      {"untrusted CA",
       {certs.serverCertPEM, certs.serverKeyPEM},
       otherCA.caPEM,
       "SSTPTLSError.connectionFailed"},
      {"expired certificate",
       {expired.first, expired.second},
       expired.first,
       "SSTPTLSError.connectionFailed"},
      {"TLS 1.1 only",
       {certs.serverCertPEM, certs.serverKeyPEM, "127.0.0.1", 0, TLS1_1_VERSION},
       certs.caPEM,
       "SSTPTLSError.connectionFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SSTPTestTLSServer server(c.server, nullptr);
    auto tls = transport(server.port(), c.trust);
    auto events = tls->events();
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), c.outcome);
    // Each transport is cancelled before its server is destroyed at the end of the iteration.
    tls->cancel();
  }
}

TEST_F(SSTPTLSTransportTest, SilentPeerTimesOutAndClosedPortFailsAtOnce) {
  SSTPTestTLSServer silent({}, nullptr);
  // The silent server accepts TCP but never answers the handshake, so only the 0.2-second limit
  // ends it; 190 ms leaves room for timer granularity.
  auto tls = transport(silent.port(), certs.caPEM, 0.2);
  auto events = tls->events();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "SSTPTLSError.timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));

  std::uint16_t closedPort = 0;
  {
    SSTPTestTLSServer gone({}, nullptr);
    closedPort = gone.port();
  }
  // The 30-second limit is far beyond the 5-second wait below, so the failure has to come from the
  // refused connection, not the timer.
  auto refused = transport(closedPort, certs.caPEM, 30);
  auto refusedEvents = refused->events();
  // Refused at once: far inside the 30-second handshake limit.
  EXPECT_EQ(testing::runAsync(io, nextOf(*refusedEvents), std::chrono::seconds(5)),
            "SSTPTLSError.connectionFailed");
}

TEST_F(SSTPTLSTransportTest, WriteRules) {
  std::atomic<bool> done{false};
  SSTPTestTLSServer server({certs.serverCertPEM, certs.serverKeyPEM},
                           [&](SSTPTestTLSConnection& c) {
                             while (!done && !c.stopping())
                               std::this_thread::sleep_for(std::chrono::milliseconds(5));
                           });
  auto tls = transport(server.port(), certs.caPEM);
  auto sendOutcome = [&](sstp::Bytes bytes) -> Async<std::string> {
    try {
      co_await tls->send(std::move(bytes));
      co_return "ok";
    } catch (const SSTPTLSError& e) {
      co_return e.what();
    }
  };
  // A send before events() has been called fails with closed.
  EXPECT_EQ(testing::runAsync(io, sendOutcome(bytesOf("early"))), "SSTPTLSError.closed");
  auto events = tls->events();
  EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "ready");
  // Sizes are checked after the handshake: 0 and 65537 bytes are refused, 65536 is accepted.
  EXPECT_EQ(testing::runAsync(io, sendOutcome({})), "SSTPTLSError.invalidConfiguration");
  EXPECT_EQ(testing::runAsync(io, sendOutcome(sstp::Bytes(65537, 1))),
            "SSTPTLSError.invalidConfiguration");
  EXPECT_EQ(testing::runAsync(io, sendOutcome(sstp::Bytes(65536, 1))), "ok");
  // Nine writes at once: eight are taken, the ninth is refused.
  std::vector<TaskHandle<std::string>> writes;
  for (int i = 0; i < 9; ++i)
    writes.push_back(spawn(io.get_executor(), sendOutcome(sstp::Bytes(1000, 2))));
  std::vector<std::string> outcomes;
  for (auto& w : writes) {
    testing::runAsync(io, w.join());
    outcomes.push_back(testing::runAsync(io, w.value()));
  }
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 8);
  EXPECT_EQ(outcomes.back(), "SSTPTLSError.backpressure");
  // Releases the server handler so the connection can end.
  done = true;
}

TEST_F(SSTPTLSTransportTest, HandshakeTimeoutAndConstructorRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The timeout must be positive, finite and at most 60: 60.0 and 0.001 are accepted, 60.5 is
  // refused.
  for (double bad : {0.0, -1.0, nan, inf, 60.5})
    EXPECT_THROW(transport(443, "", bad), SSTPTLSError) << bad;
  for (double good : {60.0, 0.001}) EXPECT_NO_THROW(transport(443, "", good)) << good;
  // Port 0 and a host containing an underscore are refused as SSTPHTTPSError before any
  // connection.
  EXPECT_THROW(transport(0, ""), SSTPHTTPSError);
  EXPECT_THROW(transport(443, "", 5, true, "bad_host"), SSTPHTTPSError);
  // This argument combination is refused with SSTPPPPError rather than an SSTPTLSError.
  EXPECT_THROW(SSTPTLSTransport(io.get_executor(), "localhost", 443, 5, "127.0.0.1", true,
                                SystemClock::shared()),
               SSTPPPPError);
}

TEST_F(SSTPTLSTransportTest, StreamEndings) {
  // The server handler reads phase for each new connection; it sets 3 once it sees the client
  // close.
  std::atomic<int> phase{0};
  SSTPTestTLSServer server({certs.serverCertPEM, certs.serverKeyPEM},
                           [&](SSTPTestTLSConnection& c) {
                             if (phase == 0) {
                               c.close();  // the server closes
                               return;
                             }
                             if (phase == 1) {
                               c.write({'h', 'i'});
                               c.dropTCP();  // no close_notify: the stream is cut short
                               return;
                             }
                             // Otherwise wait for the client to go away.
                             while (!c.stopping() && !c.clientClosed())
                               (void)c.read(100, std::chrono::milliseconds(50));
                             if (c.clientClosed()) phase = 3;
                           });
  {
    auto tls = transport(server.port(), certs.caPEM);
    auto events = tls->events();
    // A second events() call gets a stream that fails with closed at once, while the first stream
    // still works.
    auto second = tls->events();
    EXPECT_EQ(testing::runAsync(io, nextOf(*second)), "SSTPTLSError.closed");
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "ready");
    // A server close ends the stream normally, and a later send throws.
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "end");
    EXPECT_THROW(testing::runAsync(io, tls->send(bytesOf("late"))), SSTPTLSError);
  }
  {
    phase = 1;
    auto tls = transport(server.port(), certs.caPEM);
    auto events = tls->events();
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "ready");
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "bytes:hi");
    // "hi" must be consumed before the transport reads on and finds the stream cut short.
    tls->consumedBytes();
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "SSTPTLSError.connectionFailed");
  }
  {
    phase = 2;
    auto tls = transport(server.port(), certs.caPEM);
    auto events = tls->events();
    EXPECT_EQ(testing::runAsync(io, nextOf(*events)), "ready");
    // Releasing the stream makes the transport close; the server thread then sets phase 3, polled
    // for up to 3 seconds.
    events.reset();  // the consumer stops iterating: the transport closes its connection
    testing::drain(io);
    for (int i = 0; i < 300 && phase != 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(phase.load(), 3);
    // Once the connection is closed this way, a send still throws.
    EXPECT_THROW(testing::runAsync(io, tls->send(bytesOf("after"))), SSTPTLSError);
  }
}

}  // namespace
}  // namespace tesk
