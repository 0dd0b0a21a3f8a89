/*
 * Answers DNS queries on UDP and TCP from one thread, in a behaviour picked per query by the mode
 * callback. run polls the UDP socket, the TCP listener and the read end of a wake pipe. Each UDP
 * datagram is echoed back as a reply header. Each TCP connection is accepted and served to its end
 * inside run, so a silent or slow TCP client holds up UDP for that long. stop sets the flag and
 * writes to the pipe so a waiting poll returns at once. run must have returned before destruction,
 * because the destructor closes the descriptors it polls.
 */
#include "Testing/DnsTestResponder.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace tesk::testing {

namespace {

// The reply is the query itself with the flag bytes overwritten. A query shorter than a 12-byte
// header is zero-padded up to 12, so indexes 1 to 3 always exist.
std::vector<std::uint8_t> replyFor(const std::uint8_t* query, std::size_t size, bool wrongID) {
  std::vector<std::uint8_t> reply(query, query + size);
  if (reply.size() < 12) reply.resize(12);
  reply[2] = 0x81;  // response, recursion desired
  reply[3] = 0x80;  // recursion available, no error
  // XOR with a nonzero byte always changes the id's low byte, so the id can never match the
  // query's.
  if (wrongID) reply[1] ^= 0x5a;
  return reply;
}

// Returns -1 when bind or listen fails; the socket is closed first in that case.
int listenOn(int type, const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

DnsTestResponder::DnsTestResponder(std::string address, std::uint16_t port,
                                   std::function<std::string()> mode)
    : mode_(std::move(mode)) {
  // UDP and TCP may share one port number, so both bind to the same address and port.
  udp_ = listenOn(SOCK_DGRAM, address, port);
  tcp_ = listenOn(SOCK_STREAM, address, port);
  // Without a pipe, stop only sets the flag, and run sees it within its 500 ms poll time-out.
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
}

DnsTestResponder::~DnsTestResponder() {
  stop();
  for (int fd : {udp_, tcp_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void DnsTestResponder::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

void DnsTestResponder::run() {
  while (!stopping_) {
    pollfd fds[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 500 ms time-out rechecks stopping_ even when nothing arrives; a poll error is treated
    // like a time-out.
    if (::poll(fds, 3, 500) <= 0) continue;
    if (fds[2].revents) break;
    if (fds[0].revents & POLLIN) {
      std::uint8_t buffer[512];
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const ssize_t n =
          ::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n <= 0) continue;
      // Counted before the mode is read, so silent queries are counted too.
      ++queries_;
      const std::string mode = mode_();
      if (mode == "silent") continue;
      const auto reply = replyFor(buffer, static_cast<std::size_t>(n), mode == "wrong-id");
      ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
    }
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) answerTcp(fd);
    }
  }
}

void DnsTestResponder::answerTcp(int fd) {
  std::uint8_t buffer[512];
  std::size_t have = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The 2-byte length and the query.
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer + have, sizeof buffer - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have >= 2 && have >= 2u + ((buffer[0] << 8) | buffer[1])) break;
  }
  // 14 bytes is the 2-byte prefix plus a 12-byte header; anything shorter is dropped unanswered
  // and uncounted.
  if (have < 14) {
    ::close(fd);
    return;
  }
  ++queries_;
  const std::string mode = mode_();
  if (mode == "silent") {
    // Hold the connection open without answering until the prober gives up.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 4000);
    ::close(fd);
    return;
  }
  const auto body = replyFor(buffer + 2, have - 2, mode == "wrong-id");
  std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(body.size() >> 8),
                                  static_cast<std::uint8_t>(body.size())};
  reply.insert(reply.end(), body.begin(), body.end());
  // Keeps the 2-byte length, which still announces the full reply, plus the first 8 header bytes.
  if (mode == "short") reply.resize(10);
  // One byte every 5 ms, so the client must put the reply back together from many reads.
  if (mode == "split") {
    for (std::uint8_t byte : reply) {
      (void)!::send(fd, &byte, 1, MSG_NOSIGNAL);
      ::usleep(5000);
    }
  } else {
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  ::usleep(20000);
  ::close(fd);
}

}  // namespace tesk::testing
