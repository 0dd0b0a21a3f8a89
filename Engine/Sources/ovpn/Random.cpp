/*
 * Fills a buffer from getrandom, continuing after short reads and retrying on EINTR; randomU64
 * reads eight such bytes through ByteReader.
 */
#include "ovpn/Random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace ovpn {

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = getrandom(out.data() + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<std::size_t>(r);
  }
  return out;
}

std::uint64_t randomU64() {
  Bytes b = randomBytes(8);
  ByteReader r(b);
  return r.u64();
}

}  // namespace ovpn
