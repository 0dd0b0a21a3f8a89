#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "TeskPlatform/service/TunnelServiceCodec.hpp"
#include "TeskPlatform/service/TunnelServiceConnection.hpp"
#include "TeskPlatform/vpn/TunnelServiceLink.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk::platform {
namespace {

namespace ts = tunnelservice;
using Local = asio::local::stream_protocol;

// A scripted service on a socket in a temporary folder: says hello with `version`, then hands
// every request to `answer`, which writes whatever frames it likes.
class ScriptedService {
 public:
  using Answer = std::function<Async<void>(ServiceRequestFrame, Local::socket&)>;

  // `backlog` none: bound but not yet listening (connects are refused until listen()).
  explicit ScriptedService(asio::io_context& io, std::optional<int> backlog = SOMAXCONN)
      : path_(std::filesystem::temp_directory_path() /
              ("tesk-svc-conn-" + std::to_string(::getpid()) + ".sock")),
        acceptor_(io) {
    std::filesystem::remove(path_);
    acceptor_.open();
    acceptor_.bind(Local::endpoint(path_.string()));
    if (backlog) acceptor_.listen(*backlog);
  }
  ~ScriptedService() { std::filesystem::remove(path_); }

  std::string path() const { return path_.string(); }
  void listen(int backlog) { acceptor_.listen(backlog); }
  // Accepts a connection that waits in the backlog and hangs up on it.
  void acceptAndDrop() { acceptor_.accept().close(); }

  void serve(asio::io_context& io, std::int64_t version, Answer answer) {
    spawn(io.get_executor(), run(version, std::move(answer)));
  }

  static Async<void> write(Local::socket& socket, const ServiceMessage& message) {
    const std::string bytes = ts::frame(ts::encode(message));
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }

  std::optional<Local::socket> peer;

 private:
  Async<void> run(std::int64_t version, Answer answer) {
    peer.emplace(co_await acceptor_.async_accept(asio::use_awaitable));
    try {
      bool hello = true;
      for (;;) {
        std::array<std::uint8_t, 4> header{};
        co_await asio::async_read(*peer, asio::buffer(header), asio::use_awaitable);
        std::string body(ts::frameLength(header), '\0');
        co_await asio::async_read(*peer, asio::buffer(body), asio::use_awaitable);
        ClientMessage message = ts::decodeClientMessage(body);
        if (hello) {
          EXPECT_TRUE(std::holds_alternative<ServiceHello>(message));
          hello = false;
          const ServiceMessage reply = ServiceHello{version, ts::allCapabilities()};
          co_await write(*peer, reply);
          continue;
        }
        co_await answer(std::get<ServiceRequestFrame>(std::move(message)), *peer);
      }
    } catch (const std::exception&) {
    }
  }

  std::filesystem::path path_;
  Local::acceptor acceptor_;
};

TEST(TunnelServiceConnection, MatchesRepliesToRequestsAndDeliversEvents) {
  asio::io_context io;
  ScriptedService service(io);
  // Holds the status request back until the list request has been answered: replies arrive
  // out of order. A status event comes in between.
  std::optional<ServiceRequestFrame> held;
  service.serve(io, 1, [&](ServiceRequestFrame frame, Local::socket& socket) -> Async<void> {
    if (std::holds_alternative<StatusRequest>(frame.request)) {
      held = frame;
      co_return;
    }
    if (std::holds_alternative<ListConfigurationsRequest>(frame.request)) {
      const ServiceMessage event = StatusChangedEvent{"cfg", 2};
      const ServiceMessage listReply = ServiceReplyFrame{frame.id, ConfigurationsReply{}};
      const ServiceMessage statusReply = ServiceReplyFrame{held->id, StatusReply{3}};
      co_await ScriptedService::write(socket, event);
      co_await ScriptedService::write(socket, listReply);
      co_await ScriptedService::write(socket, statusReply);
      co_return;
    }
    PlatformError refusal("TeskVPNMacPacketTunnel.OVFailure", 8);
    const ServiceMessage reply = ServiceReplyFrame{frame.id, ErrorReply{refusal}};
    co_await ScriptedService::write(socket, reply);
  });

  testing::runAsync(io, [&]() -> Async<void> {
    auto connection = co_await TunnelServiceConnection::open(io.get_executor(), service.path());
    EXPECT_EQ(connection->serviceHello().version, 1);
    std::vector<StatusChangedEvent> events;
    auto subscription = connection->onStatusChanged([&](const auto& e) { events.push_back(e); });

    auto status = spawn(io.get_executor(), connection->status("cfg"));
    auto list = co_await connection->listConfigurations();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(co_await status.value(), 3);
    EXPECT_EQ(events, (std::vector<StatusChangedEvent>{{"cfg", 2}}));

    try {
      co_await connection->stop("cfg");
      ADD_FAILURE() << "a refused stop returned";
    } catch (const PlatformError& error) {
      EXPECT_EQ(error, PlatformError("TeskVPNMacPacketTunnel.OVFailure", 8));
    }
  });
}

TEST(TunnelServiceConnection, AClosingServiceFailsWaitingRequests) {
  asio::io_context io;
  ScriptedService service(io);
  service.serve(io, 1, [&](ServiceRequestFrame, Local::socket& socket) -> Async<void> {
    socket.close();
    co_return;
  });
  testing::runAsync(io, [&]() -> Async<void> {
    auto connection = co_await TunnelServiceConnection::open(io.get_executor(), service.path());
    bool closedSeen = false;
    auto subscription = connection->onClosed([&] { closedSeen = true; });
    try {
      co_await connection->status("cfg");
      ADD_FAILURE() << "a request on a closed connection returned";
    } catch (const TunnelServiceError& error) {
      EXPECT_EQ(error.kind(), TunnelServiceError::Kind::closed);
    }
    EXPECT_TRUE(closedSeen);
    EXPECT_FALSE(connection->isOpen());
  });
}

TEST(TunnelServiceConnection, AServiceThatStopsAnsweringIsGivenUpWithinTheReplyTimeOut) {
  asio::io_context io;
  ScriptedService service(io);
  // Reads every request and answers none: it is up, but hung.
  service.serve(io, 1, [](ServiceRequestFrame, Local::socket&) -> Async<void> { co_return; });
  constexpr std::chrono::milliseconds bound{200};
  testing::runAsync(io, [&]() -> Async<void> {
    auto connection = co_await TunnelServiceConnection::open(io.get_executor(), service.path(),
                                                             ts::allCapabilities(), bound);
    bool closedSeen = false;
    auto subscription = connection->onClosed([&] { closedSeen = true; });
    const auto sentAt = std::chrono::steady_clock::now();
    // Both requests wait; the first one's time-out ends the connection and with it the second.
    auto stop = spawn(io.get_executor(), connection->stop("cfg"));
    for (auto* kind : {"status", "stop"}) {
      try {
        if (std::string(kind) == "status") {
          co_await connection->status("cfg");
        } else {
          co_await stop.value();
        }
        ADD_FAILURE() << kind << " returned without a reply";
      } catch (const TunnelServiceError& error) {
        EXPECT_EQ(error.kind(), TunnelServiceError::Kind::closed) << kind;
      }
    }
    const auto waited = std::chrono::steady_clock::now() - sentAt;
    EXPECT_GE(waited, bound);
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_TRUE(closedSeen);  // the owner learns it must open a new connection
    EXPECT_FALSE(connection->isOpen());
  });
}

// A service that takes the connection and never says hello (stopped or stuck; here nobody
// accepts from the listening socket) is given up after the hello's time, and the caller learns
// that it was the time; a service that hangs up at once (a refused peer) is the control.
TEST(TunnelServiceConnection, AHelloThatNeverComesIsToldApartFromAHangUp) {
  for (const bool hangsUp : {false, true}) {
    SCOPED_TRACE(hangsUp ? "hangs up at once (control)" : "never says hello");
    asio::io_context io;
    ScriptedService service(io);
    testing::runAsync(
        io,
        [&]() -> Async<void> {
          auto opening = spawn(io.get_executor(),
                               TunnelServiceConnection::open(io.get_executor(), service.path()));
          if (hangsUp) service.acceptAndDrop();
          try {
            co_await opening.value();
            ADD_FAILURE() << "opened without the service's hello";
          } catch (const TunnelServiceError& error) {
            EXPECT_EQ(error.kind(), TunnelServiceError::Kind::closed);
            EXPECT_EQ(error.connectError() == std::errc::timed_out, !hangsUp) << error.what();
          }
        },
        std::chrono::seconds(30));
  }
}

TEST(TunnelServiceConnection, RefusesAnotherVersionAndAMissingService) {
  asio::io_context io;
  ScriptedService service(io);
  service.serve(io, 2, [](ServiceRequestFrame, Local::socket&) -> Async<void> { co_return; });
  testing::runAsync(io, [&]() -> Async<void> {
    for (const std::string& path : {service.path(), service.path() + ".absent"}) {
      try {
        co_await TunnelServiceConnection::open(io.get_executor(), path);
        ADD_FAILURE() << "opened " << path;
      } catch (const TunnelServiceError& error) {
        EXPECT_EQ(error.kind(), path == service.path() ? TunnelServiceError::Kind::version
                                                       : TunnelServiceError::Kind::connectFailed);
      }
    }
  });
}

// The link's connect when the service turns it away for a moment: a listen backlog filled by
// another client (EAGAIN) or a socket nobody listens on yet (ECONNREFUSED). Virtual time moves
// only while the link pauses between tries.
TEST(TunnelServiceLink, RetriesAConnectTurnedAwayWithinTheHelloAllowance) {
  struct Case {
    const char* name;
    bool backlogFull;  // else: not listening
    bool makesRoom;    // the service accepts (or listens) while the link pauses
  };
  for (const Case c :
       {Case{"backlog full, then room", true, true},
        Case{"not listening, then listening", false, true}, Case{"backlog stays full", true, false},
        Case{"never listening", false, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    VirtualClock clock;
    ScriptedService service(io, c.backlogFull ? std::optional<int>(0) : std::nullopt);
    // Fills the backlog of 0: this connection waits there, unaccepted, and the next is refused.
    Local::socket filler(io);
    if (c.backlogFull) filler.connect(Local::endpoint(service.path()));
    auto link = TunnelServiceLink::make(io.get_executor(), service.path(), clock);
    // A full backlog is waited out in real time only briefly, so the pauses are reached.
    link->setRoomWaitLimit(0.05);
    const double startedAt = clock.now();
    auto task = spawn(io.get_executor(), [link]() -> Async<void> { co_await link->connection(); });
    auto runUntil = [&](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(2));
      }
      return done();
    };
    // The first try was turned away: the link pauses instead of failing.
    ASSERT_TRUE(runUntil([&] { return clock.pendingSleeps() > 0 || task.done(); }));
    ASSERT_FALSE(task.done()) << "gave up after one try: " << [&] {
      try {
        std::rethrow_exception(task.error());
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }();
    if (c.makesRoom) {
      if (c.backlogFull) {
        service.acceptAndDrop();
      } else {
        service.listen(1);
      }
      service.serve(io, 1, [](ServiceRequestFrame frame, Local::socket& socket) -> Async<void> {
        EXPECT_TRUE(std::holds_alternative<ListConfigurationsRequest>(frame.request));
        const ServiceMessage reply = ServiceReplyFrame{frame.id, ConfigurationsReply{}};
        co_await ScriptedService::write(socket, reply);
      });
    }
    while (!task.done()) {
      if (clock.pendingSleeps() > 0) {
        clock.advanceTo(clock.nextDeadline());
      }
      ASSERT_TRUE(runUntil([&] { return task.done() || clock.pendingSleeps() > 0; }));
    }
    const double waited = clock.now() - startedAt;
    if (c.makesRoom) {
      EXPECT_FALSE(task.error());
      EXPECT_TRUE(link->connected());
      EXPECT_LE(waited, TunnelServiceLink::connectPauseSeconds);  // found at the first retry
    } else {
      ASSERT_TRUE(task.error());
      try {
        std::rethrow_exception(task.error());
      } catch (const PlatformError& error) {
        EXPECT_EQ(error, PlatformError("NSPOSIXErrorDomain", ECONNREFUSED));
      } catch (...) {
        ADD_FAILURE() << "not the link's error";
      }
      // Tried for the hello's allowance, never longer.
      EXPECT_GT(waited, TunnelServiceLink::connectRetrySeconds -
                            TunnelServiceLink::connectPauseLimitSeconds);
      EXPECT_LE(waited, TunnelServiceLink::connectRetrySeconds);
      EXPECT_FALSE(link->connected());
    }
  }
}

// A full backlog (another client connecting in a loop keeps it so) is waited out in the kernel,
// where connects that wait are let in in turn: the link neither pauses nor fails, and is in as
// soon as the service takes a connection.
TEST(TunnelServiceLink, WaitsInTheKernelForRoomInAFullBacklog) {
  asio::io_context io;
  VirtualClock clock;
  ScriptedService service(io, 0);
  Local::socket filler(io);
  filler.connect(Local::endpoint(service.path()));
  auto link = TunnelServiceLink::make(io.get_executor(), service.path(), clock);
  const double startedAt = clock.now();
  auto task = spawn(io.get_executor(), [link]() -> Async<void> { co_await link->connection(); });
  // All the link does at once: its connect found the backlog full.
  while (io.poll() > 0) io.restart();
  ASSERT_FALSE(task.done());
  EXPECT_EQ(clock.pendingSleeps(), 0u) << "paused instead of waiting for room";
  service.acceptAndDrop();
  service.serve(io, 1, [](ServiceRequestFrame frame, Local::socket& socket) -> Async<void> {
    const ServiceMessage reply = ServiceReplyFrame{frame.id, ConfigurationsReply{}};
    co_await ScriptedService::write(socket, reply);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!task.done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(task.done());
  EXPECT_FALSE(task.error());
  EXPECT_TRUE(link->connected());
  EXPECT_EQ(clock.now(), startedAt);
}

}  // namespace
}  // namespace tesk::platform
