// The tunnel service's host and server in this process, on a fresh socket in a fresh folder with
// the loop on a thread of its own: the starting point both sides of a service benchmark share.
#pragma once

#include <sys/types.h>
#include <unistd.h>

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

namespace bench {

class ServiceOnSocket {
 public:
  // Makes the folder `name`-<pid> under the temporary one afresh and a host without providers;
  // nothing listens until serve().
  explicit ServiceOnSocket(const std::string& name)
      : folder_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))),
        work_(asio::make_work_guard(io_)) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    store_.emplace(folder_);
    host_ = tesk::TunnelHost::make(io_.get_executor(), *store_, [](const auto&) {
      return std::shared_ptr<tesk::TunnelProvider>();
    });
  }
  ~ServiceOnSocket() { stop(); }
  ServiceOnSocket(const ServiceOnSocket&) = delete;
  ServiceOnSocket& operator=(const ServiceOnSocket&) = delete;

  // Listens on the socket for the members of `group` and runs the loop; `prepare` sees the server
  // before it starts accepting. `forEveryone` opens the folder and the socket to every uid.
  void serve(gid_t group, bool forEveryone,
             const std::function<void(tesk::TunnelServiceServer&)>& prepare = {}) {
    if (forEveryone) std::filesystem::permissions(folder_, std::filesystem::perms::all);
    tesk::TunnelServiceServer::Acceptor acceptor(io_);
    acceptor.open();
    acceptor.bind(asio::local::stream_protocol::endpoint(path()));
    acceptor.listen();
    if (forEveryone) std::filesystem::permissions(path(), std::filesystem::perms::all);
    server_ =
        tesk::TunnelServiceServer::make(io_.get_executor(), std::move(acceptor), host_, group);
    if (prepare) prepare(*server_);
    server_->start();
    loop_ = std::thread([this] { io_.run(); });
  }

  // Closes the server on its loop, ends the loop and removes the folder; once only.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    if (loop_.joinable()) {
      std::promise<void> closed;
      asio::post(io_, [&] {
        server_->close();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    std::filesystem::remove_all(folder_);
  }

  std::string path() const { return (folder_ / "tunnel.sock").string(); }
  tesk::TunnelHost& host() { return *host_; }
  asio::io_context& io() { return io_; }

 private:
  std::filesystem::path folder_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<tesk::TunnelConfigurationStore> store_;
  std::shared_ptr<tesk::TunnelHost> host_;
  std::shared_ptr<tesk::TunnelServiceServer> server_;
  std::thread loop_;
  bool stopped_ = false;
};

}  // namespace bench
