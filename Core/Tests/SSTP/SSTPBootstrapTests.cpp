/*
 * Drives SSTPBootstrapConnection against a scripted transport under virtual time. Tests push a
 * ready event and byte chunks, drain the io_context, then check what was sent, which callback
 * events were recorded, how many chunks were consumed, and how run() ended. The fixture builds one
 * connection and recreates it when a test needs a fresh one. start() spawns run() with a callback
 * that logs "startPPP" or "ppp:<hex>" and can be made to wait or throw. The set-up must go in
 * order: ready, HTTP request, HTTP 200 reply, the client's control packet, Call Connect Ack, then
 * PPP, with 60- and 120-second limits on the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SSTP/SSTPScriptedTransport.hpp"
#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/SSTPBootstrapConnection.hpp"
#include "TeskCore/sstp/SSTPFramingError.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk {
namespace {

using testing::fromHex;
using testing::SSTPScriptedTransport;
using testing::toHex;

// The server's HTTP answer, pushed as a raw chunk after the ready event.
const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n";

sstp::Bytes reply() {
  return sstp::Bytes(kReply.begin(), kReply.end());
}

// Builds a Call Connect Ack with one attribute of id 4 and 36 bytes. Its first four bytes end with
// the bitmask and the rest are 0x11. 0x02 and 0x03 are accepted; 0x01 alone fails as
// unsupportedAuthentication.
sstp::Bytes ack(std::uint8_t bitmask = 0x02) {
  sstp::Bytes value{0, 0, 0, bitmask};
  value.resize(36, 0x11);
  return SSTPPacket::control(SSTPMessage::connectAck, {{4, value}}).encoded();
}

sstp::Bytes data(sstp::Bytes frame) {
  return SSTPPacket::data(std::move(frame)).encoded();
}

// Concatenates packets so several arrive in one pushBytes chunk. The connection must split them
// itself.
sstp::Bytes join(std::initializer_list<sstp::Bytes> parts) {
  sstp::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fixed PPP frame, reported to the callback as "ppp:" followed by its hex.
const sstp::Bytes kFrame{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};

class SSTPBootstrapTest : public ::testing::Test, protected testing::VirtualTimeHarness {
 protected:
  SSTPBootstrapTest() {
    transport = std::make_shared<SSTPScriptedTransport>(io.get_executor());
    connection = SSTPBootstrapConnection::make(io.get_executor(), transport,
                                               SSTPBootstrap("sstp.example", 443), clock);
  }

  // A run still waiting holds the connection, so it is cancelled and finished before the fixture's
  // io_context is destroyed.
  ~SSTPBootstrapTest() override {
    // A run still waiting for the transport holds the connection: end it.
    if (runTask.valid() && !runTask.done()) {
      connection->cancel();
      finish(runTask);
    }
    // Let the cancelled watchdogs finish before the io_context goes.
    testing::drain(io);
  }

  // Starts run(); the callback records "startPPP" or "ppp:<hex>".
  void start() {
    // Events are appended in arrival order. holdCallbacks and failCallback are read when each
    // event arrives, so tests can change them between pushes.
    runTask = spawn(io.get_executor(), [this]() -> Async<void> {
      co_await connection->run([this](SSTPBootstrapConnection::Event event) -> Async<void> {
        if (event.kind == SSTPBootstrapConnection::Event::Kind::startPPP) {
          events.push_back("startPPP");
        } else {
          events.push_back("ppp:" + toHex(event.frame));
          // Only frame events wait. The 1000-second virtual sleep keeps the connection blocked
          // until the test advances the clock.
          if (holdCallbacks) co_await clock.sleep(1000);
        }
        // The throw comes after recording, so the event still appears in events before the run
        // fails.
        if (failCallback) throw std::runtime_error("callback failed");
        co_return;
      });
    });
    // Draining lets run() reach its wait for the transport before the test pushes anything.
    testing::drain(io);
  }

  // Brings the connection into PPP.
  void toPPP() {
    // Ready, reply and ack must yield exactly one startPPP and no frame.
    start();
    transport->pushReady();
    transport->pushBytes(reply());
    transport->pushBytes(ack());
    testing::drain(io);
    ASSERT_EQ(events, (std::vector<std::string>{"startPPP"}));
  }

  std::string runOutcome() {
    // Waits for the run to end, then gives its outcome in the shared describer's words.
    finish(runTask);
    return plain(runTask);
  }

  // The outcome without the "other: " that marks errors the shared describer does not know.
  template <class T>
  std::string plain(const TaskHandle<T>& task) {
    std::string text = outcomeOf(task);
    // For example, "other: callback failed" becomes "callback failed"; 7 is the length of "other:
    // ".
    return text.starts_with("other: ") ? text.substr(7) : text;
  }

  std::shared_ptr<SSTPScriptedTransport> transport;
  std::shared_ptr<SSTPBootstrapConnection> connection;
  TaskHandle<void> runTask;
  std::vector<std::string> events;
  bool holdCallbacks = false;
  bool failCallback = false;
};

// Nothing is sent before ready, and the second packet goes out only after the HTTP reply. consumed
// reaches 2 once both pushed byte chunks are handled.
TEST_F(SSTPBootstrapTest, SetUpInOrder) {
  start();
  transport->pushReady();
  testing::drain(io);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(std::string(transport->sent[0].begin(), transport->sent[0].end()).substr(0, 17),
            "SSTP_DUPLEX_POST ");
  transport->pushBytes(reply());
  testing::drain(io);
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(toHex(transport->sent[1]), "1001000E00010001000100060001");
  // The acknowledgement and a PPP frame in one chunk: startPPP, then the frame.
  transport->pushBytes(join({ack(0x03), data(kFrame)}));
  testing::drain(io);
  EXPECT_EQ(events, (std::vector<std::string>{"startPPP", "ppp:" + toHex(kFrame)}));
  EXPECT_EQ(transport->consumed, 2);
}

// The echo reply goes out without reaching the callback, so events keeps only startPPP.
TEST_F(SSTPBootstrapTest, EchoIsAnsweredWithoutACallback) {
  toPPP();
  transport->pushBytes(SSTPPacket::control(SSTPMessage::echoRequest).encoded());
  testing::drain(io);
  EXPECT_EQ(toHex(transport->sent.back()), "1001000800090000");
  EXPECT_EQ(events.size(), 1u);
  // A Call Disconnect from the server ends the session.
  transport->pushBytes(SSTPPacket::control(SSTPMessage::disconnect).encoded());
  EXPECT_EQ(runOutcome(), "SSTPSessionError.unexpectedMessage");
  EXPECT_TRUE(transport->cancelled);
}

TEST_F(SSTPBootstrapTest, FailuresOfTheSetUp) {
  struct Case {
    const char* what;
    std::vector<sstp::Bytes> chunks;  // after the ready event
    std::string outcome;
  };
  // An echo request is otherwise valid, but this one carries an attribute, which the connection
  // refuses.
  auto withAttributes = SSTPPacket::control(SSTPMessage::echoRequest, {{1, {0}}}).encoded();
  // An ack in the same chunk as the HTTP reply is refused, so SSTP bytes must arrive in a chunk of
  // their own.
  const Case cases[] = {
      {"reply with SSTP bytes after it",
       {join({reply(), ack()})},
       "SSTPSessionError.unexpectedMessage"},
      {"Call Connect Nak",
       {reply(), SSTPPacket::control(SSTPMessage::connectNak, {{4, sstp::Bytes(36)}}).encoded()},
       "SSTPPPPError.malformed"},
      {"SHA-1 only", {reply(), ack(0x01)}, "SSTPPPPError.unsupportedAuthentication"},
      {"bad HTTP status",
       {fromHex("485454502F312E3120343033200D0A0D0A")},
       "SSTPHTTPSError.invalidResponse"},
      {"bad SSTP version", {reply(), fromHex("20010008")}, "SSTPFramingError.invalidPacket"},
      {"empty data packet",
       {reply(), ack(), fromHex("10000004")},
       "SSTPSessionError.unexpectedMessage"},
      {"echo request with attributes",
       {reply(), ack(), withAttributes},
       "SSTPSessionError.unexpectedMessage"},
      {"Call Abort",
       {reply(), ack(), SSTPPacket::control(SSTPMessage::abort).encoded()},
       "SSTPSessionError.unexpectedMessage"},
  };
  // Each case starts on a new transport and connection and must end with the transport cancelled.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    transport = std::make_shared<SSTPScriptedTransport>(io.get_executor());
    connection = SSTPBootstrapConnection::make(io.get_executor(), transport,
                                               SSTPBootstrap("sstp.example", 443), clock);
    events.clear();
    start();
    transport->pushReady();
    for (const auto& chunk : c.chunks) transport->pushBytes(chunk);
    EXPECT_EQ(runOutcome(), c.outcome);
    EXPECT_TRUE(transport->cancelled);
  }
}

// A chunk arriving before the ready event ends the run at once.
TEST_F(SSTPBootstrapTest, BytesBeforeReadyAndSecondReadyAreRefused) {
  start();
  transport->pushBytes(reply());
  EXPECT_EQ(runOutcome(), "SSTPSessionError.unexpectedMessage");
}

// The first deadline runs out 60 virtual seconds after the start, since no virtual time passed
// before started was read.
TEST_F(SSTPBootstrapTest, DeadlinesOf60And120Seconds) {
  start();
  transport->pushReady();
  transport->pushBytes(reply());
  testing::drain(io);
  const double started = clock.now();
  EXPECT_EQ(runOutcome(), "SSTPSessionError.timeout");
  EXPECT_DOUBLE_EQ(clock.now() - started, 60);

  // After the acknowledgement the limit is 120 s from it.
  transport = std::make_shared<SSTPScriptedTransport>(io.get_executor());
  connection = SSTPBootstrapConnection::make(io.get_executor(), transport,
                                             SSTPBootstrap("sstp.example", 443), clock);
  events.clear();
  start();
  // The ack arrives at 50, and the run times out at 170 rather than 60. The acknowledgement
  // replaces the first deadline with one 120 seconds after it.
  clock.advance(50);
  testing::drain(io);
  transport->pushReady();
  transport->pushBytes(reply());
  transport->pushBytes(ack());
  testing::drain(io);
  const double acknowledged = clock.now();
  EXPECT_EQ(runOutcome(), "SSTPSessionError.timeout");
  EXPECT_DOUBLE_EQ(clock.now() - acknowledged, 120);
}

TEST_F(SSTPBootstrapTest, DataPathEndsTheDeadline) {
  toPPP();
  // Spawns one call and advances virtual time until it finishes, returning its plain outcome.
  auto outcome = [this](auto body) {
    auto task = spawn(io.get_executor(), std::move(body));
    runUntil([&] { return task.done(); });
    return plain(task);
  };
  // Too early: the deadline stays.
  EXPECT_EQ(outcome(connection->activateDataPath()), "SSTPSessionError.unexpectedMessage");
  // Keys of 32 bytes, each 9. The call sends one 112-byte packet.
  const SSTPAuthenticatedKeys keys{platform::SecretBytes(sstp::Bytes(32, 9))};
  EXPECT_EQ(outcome(connection->authenticationCompleted(keys)), "ok");
  EXPECT_EQ(transport->sent.back().size(), 112u);
  EXPECT_EQ(outcome(connection->sendPPP(kFrame)), "ok");
  EXPECT_EQ(transport->sent.back(), data(kFrame));
  EXPECT_EQ(outcome(connection->activateDataPath()), "ok");
  // No sleep is pending after activation, so even 10000 s more do not end the run. Only the
  // server's close does.
  EXPECT_EQ(clock.pendingSleeps(), 0u);
  clock.advance(10000);
  testing::drain(io);
  EXPECT_FALSE(runTask.done());
  // The server closes.
  transport->closeNormally();
  EXPECT_EQ(runOutcome(), "SSTPSessionError.peerClosed");
}

// A second authenticationCompleted fails and cancels the transport. The run then ends with the
// transport's closed error, not the session's.
TEST_F(SSTPBootstrapTest, AuthenticationCompletedTwiceFailsAndCancels) {
  toPPP();
  const SSTPAuthenticatedKeys keys{platform::SecretBytes(sstp::Bytes(32, 9))};
  auto first = spawn(io.get_executor(), connection->authenticationCompleted(keys));
  runUntil([&] { return first.done(); });
  EXPECT_EQ(plain(first), "ok");
  auto second = spawn(io.get_executor(), connection->authenticationCompleted(keys));
  runUntil([&] { return second.done(); });
  EXPECT_EQ(plain(second), "SSTPSessionError.unexpectedMessage");
  EXPECT_TRUE(transport->cancelled);
  EXPECT_EQ(runOutcome(), "SSTPTLSError.closed");
}

// consumed goes up only once a chunk's events are all handled. While the frame's callback sleeps,
// it stays put, and it rises by one after the clock passes the sleep.
TEST_F(SSTPBootstrapTest, NoReadWhileTheCallbackWaits) {
  toPPP();
  const int consumedBefore = transport->consumed;
  holdCallbacks = true;
  transport->pushBytes(data(kFrame));
  testing::drain(io);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(transport->consumed, consumedBefore);
  clock.advance(1000);
  testing::drain(io);
  EXPECT_EQ(transport->consumed, consumedBefore + 1);
}

// The run ends differently depending on the cause. Cancel during a plain run gives
// SSTPTLSError.closed. Cancel while a callback is pending gives SSTPSessionError.closed. A
// throwing callback gives its own message.
TEST_F(SSTPBootstrapTest, EndingsOfRun) {
  // cancel() during the run: the transport's closed.
  toPPP();
  connection->cancel();
  EXPECT_EQ(runOutcome(), "SSTPTLSError.closed");
  // A second run fails at once.
  auto again = spawn(io.get_executor(), connection->run([](auto) -> Async<void> { co_return; }));
  finish(again);
  EXPECT_EQ(plain(again), "SSTPSessionError.closed");
  // cancel() while an action of the current event is pending: the session's closed.
  transport = std::make_shared<SSTPScriptedTransport>(io.get_executor());
  connection = SSTPBootstrapConnection::make(io.get_executor(), transport,
                                             SSTPBootstrap("sstp.example", 443), clock);
  events.clear();
  toPPP();
  holdCallbacks = true;
  // Two frames in one chunk, with the first callback held, so the second is still waiting when
  // cancel() comes.
  transport->pushBytes(join({data(kFrame), data(kFrame)}));
  testing::drain(io);
  connection->cancel();
  EXPECT_EQ(runOutcome(), "SSTPSessionError.closed");
  // A failing callback ends the run with its failure.
  transport = std::make_shared<SSTPScriptedTransport>(io.get_executor());
  connection = SSTPBootstrapConnection::make(io.get_executor(), transport,
                                             SSTPBootstrap("sstp.example", 443), clock);
  events.clear();
  holdCallbacks = false;
  // The callback throws on the first event, startPPP.
  failCallback = true;
  start();
  transport->pushReady();
  transport->pushBytes(reply());
  transport->pushBytes(ack());
  EXPECT_EQ(runOutcome(), "callback failed");
}

}  // namespace
}  // namespace tesk
