/*
 * Sets up a tunnel service for the server's tests and tears it down: a per-process temporary
 * folder holds the configuration store and the socket, fake providers stand in for tunnels, and
 * the server runs on its own io_context thread. The destructor closes the server on that thread
 * before stopping it. The helpers drive a raw client through the hello, saving and starting a
 * configuration, and asking its status.
 */
#include "TunnelServiceServerFixture.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "Testing/AsPeer.hpp"

namespace tesk::testing {

TunnelServiceServerTest::TunnelServiceServerTest()
    : folder_(std::filesystem::temp_directory_path() /
              ("tesk-server-" + std::to_string(::getpid()))),
      work_(io_.get_executor()) {
  // The folder name holds only the pid, so anything left by an earlier process with that pid is
  // cleared first.
  std::filesystem::remove_all(folder_);
  std::filesystem::create_directories(folder_);
  std::filesystem::permissions(folder_, std::filesystem::perms::all);
  store_.emplace(folder_);
  // Each provider reads gateMessages_ when it is made, so a test must set the flag before the
  // provider exists.
  providers_.prepare = [this](testing::FakeTunnelProvider& p) {
    p.startNow = std::optional<PlatformError>();
    if (gateMessages_) p.messageGate.emplace();
  };
  host_ = TunnelHost::make(io_.get_executor(), *store_, providers_.factory());
  TunnelServiceServer::Acceptor acceptor(io_);
  acceptor.open();
  acceptor.bind(asio::local::stream_protocol::endpoint(path()));
  acceptor.listen();
  ::chmod(path().c_str(), 0666);
  server_ = TunnelServiceServer::make(io_.get_executor(), std::move(acceptor), host_, allowedGroup);
  server_->setHelloTimeout(std::chrono::milliseconds(200));
  server_->start();
  thread_ = std::thread([this] { io_.run(); });
}

TunnelServiceServerTest::~TunnelServiceServerTest() {
  std::promise<void> closed;
  // The server is closed on its own thread, and the thread is joined only once that close has
  // finished.
  asio::post(io_, [&] {
    server_->close();
    closed.set_value();
  });
  closed.get_future().wait();
  work_.reset();
  io_.stop();
  thread_.join();
  std::filesystem::remove_all(folder_);
}

std::string TunnelServiceServerTest::request(RawServiceClient& client, const std::string& body) {
  client.sendBody(body);
  for (;;) {
    auto reply = client.read();
    if (!reply) return "";
    // Status events can arrive before the reply.
    if (reply->find("statusChanged") == std::string::npos) return *reply;
  }
}

std::string TunnelServiceServerTest::connectTunnel(RawServiceClient& client) {
  client.hello();
  EXPECT_TRUE(client.read());
  const std::string saved = request(
      client, R"({"type":"saveConfiguration","id":1,"configuration":)" + configuration + "}");
  // The 6 skips the quoted `"id":"`, so for `"id":"X7"` the id is X7.
  const auto at = saved.find(R"("id":")") + 6;
  const std::string id = saved.substr(at, saved.find('"', at) - at);
  EXPECT_EQ(request(client, R"({"type":"start","id":2,"configurationID":")" + id +
                                R"(","options":{"attemptID":{"string":"A"}}})"),
            R"({"id":2,"type":"done"})");
  return id;
}

std::string TunnelServiceServerTest::statusOf(RawServiceClient& client, const std::string& id) {
  return request(client, R"({"type":"status","id":3,"configurationID":")" + id + R"("})");
}

bool asMemberOfTheGroup(uid_t uid, const std::function<void()>& body) {
  return asPeer(uid, allowedGroup, {allowedGroup}, body);
}

}  // namespace tesk::testing
