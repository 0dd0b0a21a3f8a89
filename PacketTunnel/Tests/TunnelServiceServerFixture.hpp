// A tunnel service on a socket in a temporary folder over fake providers, for the server's tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "TeskPacketTunnel/host/TunnelServiceServer.hpp"
#include "Testing/FakeTunnelProvider.hpp"
#include "Testing/RawServiceClient.hpp"

namespace tesk::testing {

namespace tunnelservice = platform::tunnelservice;
inline constexpr gid_t allowedGroup = 4242;

inline const std::string configuration =
    R"({"enabled":true,"enforceRoutes":false,"excludeLocalNetworks":false,"id":"",)"
    R"("includeAllNetworks":true,"localizedDescription":"d","onDemandEnabled":false,)"
    R"("providerBundleIdentifier":"p","providerConfiguration":{},"serverAddress":"s"})";

// A service on a socket in a temporary folder, its io_context on a thread of its own.
class TunnelServiceServerTest : public ::testing::Test {
 protected:
  TunnelServiceServerTest();
  ~TunnelServiceServerTest() override;

  std::string path() const { return (folder_ / "tunnel.sock").string(); }

  template <class F>
  auto onService(F fn) {
    std::packaged_task<decltype(fn())()> task(fn);
    auto future = task.get_future();
    asio::post(io_, [&task] { task(); });
    return future.get();
  }

  // Sends a request and returns the reply body, skipping status events.
  static std::string request(RawServiceClient& client, const std::string& body);

  // A greeted client with a saved, connected tunnel; returns the configuration id.
  std::string connectTunnel(RawServiceClient& client);
  std::string statusOf(RawServiceClient& client, const std::string& id);

  std::filesystem::path folder_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<TunnelConfigurationStore> store_;
  testing::FakeProviderFactory providers_;
  bool gateMessages_ = false;
  std::shared_ptr<TunnelHost> host_;
  std::shared_ptr<TunnelServiceServer> server_;
  std::thread thread_;
};

// As another user of the group: `uid` with the allowed group in its credentials.
bool asMemberOfTheGroup(uid_t uid, const std::function<void()>& body);

}  // namespace tesk::testing
