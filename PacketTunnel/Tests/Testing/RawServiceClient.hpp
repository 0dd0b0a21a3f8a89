// A blocking client of the tunnel service socket that can send any bytes, for protocol tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "TeskPlatform/service/TunnelServiceCodec.hpp"

namespace tesk::testing {

class RawServiceClient {
 public:
  explicit RawServiceClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawServiceClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawServiceClient(const RawServiceClient&) = delete;

  bool connected() const { return connected_; }

  void sendBytes(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void sendBody(const std::string& body) { sendBytes(platform::tunnelservice::frame(body)); }
  void hello(std::int64_t version = 1) {
    sendBody(R"({"type":"hello","version":)" + std::to_string(version) + R"(,"capabilities":[]})");
  }

  // The next message's body; none when the peer closed or nothing came within `ms`.
  std::optional<std::string> read(int ms = 2000) {
    std::array<std::uint8_t, 4> header{};
    if (!readExactly(reinterpret_cast<char*>(header.data()), 4, ms)) return std::nullopt;
    std::string body(platform::tunnelservice::frameLength(header), '\0');
    if (!readExactly(body.data(), body.size(), ms)) return std::nullopt;
    return body;
  }

  // True when the peer closed the connection within `ms` (messages before the close skipped).
  bool closedByPeer(int ms = 2000) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }

 private:
  bool readExactly(char* out, std::size_t size, int ms) {
    std::size_t done = 0;
    while (done < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      const ssize_t n = ::recv(fd_, out + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tesk::testing
