/*
 * Drives an external fixture script, at the path compiled in as TESK_OVPN_FIXTURE, through the
 * shell. up starts a server under a name unique to this process and call, and parses the KEY=VALUE
 * lines it prints into env_; newTicket asks the script for another ticket, and the destructor
 * brings the named server down. Profiles, files and the management socket are all found through
 * env_ keys. Free helpers read files, hash text with mbedtls' SHA-256 and derive session names
 * from tickets.
 */
#include "Testing/ServerFixture.hpp"

#include <mbedtls/sha256.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace ovpn::testing {
namespace {

// popen with "r" captures stdout only; callers append 2>&1 when they want stderr too. status is
// pclose's wait status, or -1 when popen fails.
std::string run(const std::string& cmd, int& status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  status = ::pclose(p);
  return out;
}

// Single-quotes for sh: an embedded quote becomes '\'' (close, escaped quote, reopen), so it's
// becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Splits at the first '=', so values may contain '='; lines without one are skipped and a later
// duplicate key overwrites an earlier one.
std::map<std::string, std::string> parseEnv(const std::string& text) {
  std::map<std::string, std::string> env;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace

// A file that cannot be opened yields an empty string.
std::string readTextFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string sha256Hex(const std::string& text) {
  unsigned char d[32];
  // The last argument 0 selects SHA-256 rather than SHA-224; each of the 32 bytes then becomes two
  // hex digits, high nibble first, 64 in all.
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d, 0);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sessionNameFor(const std::string& ticket) {
  // 32 hex digits are the digest's first 16 bytes, so every name is 40 characters long.
  return "tesktcp-" + sha256Hex(ticket).substr(0, 32);
}

std::optional<std::string> ServerFixture::unavailableReason() {
  // Checks run in order and the first that fails gives the reason.
  if (::geteuid() != 0) return "needs root (network namespaces)";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  int status = 0;
  run("command -v openvpn >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && "
      "command -v openssl >/dev/null 2>&1",
      status);
  if (status != 0) return "needs openvpn, iproute2 and openssl";
  return std::nullopt;
}

std::unique_ptr<ServerFixture> ServerFixture::up(const std::vector<std::string>& options,
                                                 std::string& error) {
  static std::atomic<int> counter{0};
  auto f = std::unique_ptr<ServerFixture>(new ServerFixture());
  // The pid keeps names apart across test processes, the counter across fixtures in one process.
  f->name_ = "e" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  std::string cmd = std::string(TESK_OVPN_FIXTURE) + " up --name " + f->name_;
  for (const auto& o : options) cmd += " " + quote(o);
  cmd += " 2>&1";
  int status = 0;
  std::string out = run(cmd, status);
  if (status != 0) {
    // The output includes stderr through 2>&1, so the error carries the script's own message.
    error = "fixture failed: " + out;
    f->env_.clear();
    return nullptr;  // the script cleans up after itself on failure
  }
  f->env_ = parseEnv(out);
  return f;
}

ServerFixture::~ServerFixture() {
  int status = 0;
  // The script's status is ignored.
  run(std::string(TESK_OVPN_FIXTURE) + " down --name " + name_ + " 2>&1", status);
}

const std::string& ServerFixture::env(const std::string& key) const {
  // A missing key returns a reference to this static string, which lives as long as the program.
  static const std::string kEmpty;
  auto it = env_.find(key);
  return it == env_.end() ? kEmpty : it->second;
}

std::string ServerFixture::profile() const {
  return readTextFile(env("FIXTURE_PROFILE_FILE"));
}

std::string ServerFixture::readFile(const std::string& key) const {
  return readTextFile(env(key));
}

std::pair<std::string, std::string> ServerFixture::newTicket() const {
  int status = 0;
  // The status is ignored: if the script fails, operator[] inserts the keys and both strings come
  // back empty.
  auto e = parseEnv(run(std::string(TESK_OVPN_FIXTURE) + " ticket --name " + name_, status));
  return {e["FIXTURE_TICKET"], e["FIXTURE_SESSION_NAME"]};
}

std::string ServerFixture::management(const std::string& command) const {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = env("FIXTURE_MGMT_SOCKET");
  // The copy stops one byte short of sun_path, whose last byte stays zero from addr{}, so a long
  // path is cut but still terminated.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string line = command + "\n";
    (void)!::write(fd, line.data(), line.size());
    // Each read returns after at most 200 ms of silence, so the loop re-checks its one-second
    // deadline and ends early when the server closes.
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    (void)!::write(fd, "quit\n", 5);
  }
  ::close(fd);
  return out;
}

}  // namespace ovpn::testing
