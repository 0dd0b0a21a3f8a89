// ovpn-bench-tcp: a minimal TCP throughput tool for the benchmark (in place
// of iperf3 where it is not installed).
//   ovpn-bench-tcp serve ADDRESS PORT          sink for "up", source for "down"
//   ovpn-bench-tcp up|down ADDRESS PORT SECONDS  prints "<Mbit/s> <bytes>"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in address(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

void serveOne(int conn) {
  char mode = 0;
  if (::recv(conn, &mode, 1, MSG_WAITALL) != 1) return;
  std::vector<char> buf(1 << 16, 'x');
  if (mode == 'U') {
    while (::recv(conn, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    while (::send(conn, buf.data(), buf.size(), MSG_NOSIGNAL) > 0) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "serve") == 0) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = address(argv[2], argv[3]);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 8) != 0) {
      std::perror("listen");
      return 1;
    }
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        serveOne(c);
        ::close(c);
      }).detach();
    }
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s serve ADDR PORT | up|down ADDR PORT SECONDS\n", argv[0]);
    return 2;
  }
  bool up = std::strcmp(argv[1], "up") == 0;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address(argv[2], argv[3]);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  char mode = up ? 'U' : 'D';
  (void)!::send(s, &mode, 1, 0);
  std::vector<char> buf(1 << 16, 'y');
  auto start = std::chrono::steady_clock::now();
  auto end = start + std::chrono::seconds(std::stoi(argv[4]));
  long long bytes = 0;
  while (std::chrono::steady_clock::now() < end) {
    ssize_t n =
        up ? ::send(s, buf.data(), buf.size(), MSG_NOSIGNAL) : ::recv(s, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    bytes += n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(s);
  std::printf("%.1f %lld\n", bytes * 8 / secs / 1e6, bytes);
  return 0;
}
