// ovpn-bench-tcp: the benchmarks' traffic through the tunnel (in place of iperf3
// and ping where they are not installed).
//   ovpn-bench-tcp serve ADDRESS PORT          sink for "up", source for "down";
//       prints "down-sent <bytes> <retransmitted segments>" as each download ends
//   ovpn-bench-tcp up|down ADDRESS PORT SECONDS [MBIT]  prints "<Mbit/s> <bytes>
//       <retransmitted segments of this side's socket>"; MBIT caps the sender's rate (TCP pacing)
//   ovpn-bench-tcp ping ADDRESS INTERVAL_MS COUNT  one echo request every INTERVAL_MS; prints
//       "ping <seq> <ms since the first> <round trip ms>" per reply, "lost <seq> <ms>" at the end
//   ovpn-bench-tcp first-reply ADDRESS T0_NS TIMEOUT_MS  echo requests every 2 ms until one is
//       answered; prints the ms from T0 (CLOCK_REALTIME, as date +%s%N) to that reply
//   ovpn-bench-tcp udp-burst ADDRESS PORT SECONDS COUNT  COUNT small datagrams back to back
//       once a second; prints "udp-sent <datagrams> <bursts>"
//   ovpn-bench-tcp udp-sink ADDRESS PORT SECONDS  prints "udp-received <datagrams> <bursts>
//       <fewest of one burst>" once SECONDS have passed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchPinger.hpp"

namespace {

sockaddr_in address(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

unsigned retransmitted(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_total_retrans : 0;
}

// Caps the socket's sending rate (0: none) through the kernel's TCP pacing.
void capRate(int fd, std::uint32_t mbit) {
  if (mbit == 0) return;
  const std::uint64_t bytesPerSecond = std::uint64_t(mbit) * 1000000 / 8;
  ::setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytesPerSecond, sizeof bytesPerSecond);
}

void serveOne(int conn) {
  char request[5] = {};  // the mode, then the download's rate cap in Mbit/s (big-endian)
  if (::recv(conn, request, sizeof request, MSG_WAITALL) != sizeof request) return;
  const char mode = request[0];
  std::uint32_t mbit;
  std::memcpy(&mbit, request + 1, sizeof mbit);
  capRate(conn, ntohl(mbit));
  std::vector<char> buf(1 << 16, 'x');
  if (mode == 'U') {
    while (::recv(conn, buf.data(), buf.size(), 0) > 0) {
    }
  } else {
    long long bytes = 0;
    ssize_t n;
    while ((n = ::send(conn, buf.data(), buf.size(), MSG_NOSIGNAL)) > 0) bytes += n;
    std::printf("down-sent %lld %u\n", bytes, retransmitted(conn));
    std::fflush(stdout);
  }
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

int ping(const char* address, int intervalMs, int count) {
  bench::BenchPinger pinger(address);
  const auto start = std::chrono::steady_clock::now();
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> waiting;
  const auto interval = std::chrono::milliseconds(intervalMs);
  for (int i = 0; i < count; ++i) {
    const auto seq = static_cast<std::uint16_t>(i);
    const auto sent = std::chrono::steady_clock::now();
    if (pinger.send(seq)) waiting[seq] = sent;
    // Replies until the next request is due (after the last one: a second for stragglers).
    const auto next = start + interval * (i + 1) +
                      (i + 1 == count ? std::chrono::seconds(1) : std::chrono::seconds(0));
    while (auto reply = pinger.receive(next)) {
      auto it = waiting.find(*reply);
      if (it == waiting.end()) continue;
      std::printf("ping %u %.1f %.3f\n", *reply,
                  std::chrono::duration<double, std::milli>(it->second - start).count(),
                  msSince(it->second));
      waiting.erase(it);
    }
  }
  for (const auto& [seq, sent] : waiting) {
    std::printf("lost %u %.1f\n", seq,
                std::chrono::duration<double, std::milli>(sent - start).count());
  }
  return 0;
}

int firstReply(const char* address, long long t0Ns, int timeoutMs) {
  bench::BenchPinger pinger(address);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (std::uint16_t seq = 0; std::chrono::steady_clock::now() < deadline; ++seq) {
    pinger.send(seq);
    if (pinger.receive(std::chrono::steady_clock::now() + std::chrono::milliseconds(2))) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const long long ns = now.tv_sec * 1000000000LL + now.tv_nsec;
      std::printf("%.1f\n", static_cast<double>(ns - t0Ns) / 1e6);
      return 0;
    }
  }
  std::fprintf(stderr, "first-reply: no reply within %d ms\n", timeoutMs);
  return 1;
}

int udpSocket(const char* host, const char* port, bool bindIt, sockaddr_in& a);

// Datagrams carry (burst, index, count) so that the sink can tell a short burst.
int udpBurst(const char* host, const char* port, int seconds, int count) {
  sockaddr_in a{};
  const int s = udpSocket(host, port, false, a);
  const auto start = std::chrono::steady_clock::now();
  long long sent = 0;
  std::uint32_t burst = 0;
  for (; burst < static_cast<std::uint32_t>(seconds); ++burst) {
    std::this_thread::sleep_until(start + std::chrono::seconds(burst));
    for (int i = 0; i < count; ++i) {
      std::uint32_t datagram[16] = {htonl(burst), htonl(static_cast<std::uint32_t>(i)),
                                    htonl(static_cast<std::uint32_t>(count))};
      if (::sendto(s, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0)
        ++sent;
    }
  }
  std::printf("udp-sent %lld %u\n", sent, burst);
  ::close(s);
  return 0;
}

int udpSink(const char* host, const char* port, int seconds) {
  sockaddr_in a{};
  const int s = udpSocket(host, port, true, a);
  timeval tick{0, 200000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::map<std::uint32_t, int> bursts;
  long long received = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::uint32_t datagram[16];
    if (::recv(s, datagram, sizeof datagram, 0) < 12) continue;
    ++bursts[ntohl(datagram[0])];
    ++received;
  }
  int fewest = 0;
  for (const auto& [burst, n] : bursts) {
    if (fewest == 0 || n < fewest) fewest = n;
  }
  std::printf("udp-received %lld %zu %d\n", received, bursts.size(), fewest);
  ::close(s);
  return 0;
}

int udpSocket(const char* host, const char* port, bool bindIt, sockaddr_in& a) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  a = address(host, port);
  if (s < 0 || (bindIt && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)) {
    std::perror("udp socket");
    std::exit(1);
  }
  return s;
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
  const std::string tool = argc > 1 ? argv[1] : "";
  if (tool == "ping" && argc == 5) return ping(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
  if (tool == "first-reply" && argc == 5)
    return firstReply(argv[2], std::stoll(argv[3]), std::stoi(argv[4]));
  if (tool == "udp-burst" && argc == 6)
    return udpBurst(argv[2], argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
  if (tool == "udp-sink" && argc == 5) return udpSink(argv[2], argv[3], std::stoi(argv[4]));
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: see the head of BenchTcp.cpp\n");
    return 2;
  }
  bool up = std::strcmp(argv[1], "up") == 0;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = address(argv[2], argv[3]);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::uint32_t mbit = argc == 6 ? static_cast<std::uint32_t>(std::stoul(argv[5])) : 0;
  char request[5] = {up ? 'U' : 'D'};
  const std::uint32_t wire = htonl(up ? 0 : mbit);
  std::memcpy(request + 1, &wire, sizeof wire);
  (void)!::send(s, request, sizeof request, 0);
  if (up) capRate(s, mbit);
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
  const unsigned retrans = retransmitted(s);
  ::close(s);
  std::printf("%.1f %lld %u\n", bytes * 8 / secs / 1e6, bytes, retrans);
  return 0;
}
