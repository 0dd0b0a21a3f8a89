// Small pieces the engine benchmarks' clients share: their input files and their device pair.
#pragma once

#include <sys/socket.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The datagram pair that stands for the TUN device: the engine's end, or -1; `peer` gets the
// other. `bufferBytes`, when not 0, sets both ends' send and receive buffers.
inline int deviceSocketPair(int& peer, int bufferBytes = 0) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  if (bufferBytes != 0) {
    for (int fd : sv) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
  }
  peer = sv[1];
  return sv[0];
}

}  // namespace bench
