#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TeskSupport/Log.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk {
namespace {

TEST(LogTest, CaptureSinkReceivesLinesAndNests) {
  std::vector<LogLine> outer;
  std::vector<LogLine> inner;
  const Log log("", "tunnel-lifecycle");
  {
    LogCaptureSink outerSink([&](const LogLine& line) { outer.push_back(line); });
    log.info("start ", 3, " of ", 5);
    {
      LogCaptureSink innerSink([&](const LogLine& line) { inner.push_back(line); });
      log.error("inner");
    }
    log.notice("outer again");
  }
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0].message, "start 3 of 5");
  EXPECT_EQ(outer[0].level, LogLevel::info);
  EXPECT_EQ(outer[0].subsystem, "TeskVPN");  // the fallback subsystem
  EXPECT_EQ(outer[0].category, "tunnel-lifecycle");
  EXPECT_EQ(outer[1].message, "outer again");
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].level, LogLevel::error);
}

// Runs `body` in a child with a mount namespace of its own and empty /run and /dev, so the test
// decides which log sockets exist. Returns what the child wrote to the given descriptor, or
// nothing when the namespace could not be made (not root).
std::optional<std::string> inPrivateMounts(const std::function<void(int out)>& body) {
  if (::geteuid() != 0) return std::nullopt;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    // Private first, so nothing mounted below reaches the machine's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755")) {
      ::_exit(3);
    }
    body(pipeFds[1]);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 3) return std::nullopt;
  return out;
}

// A datagram socket bound at `path` (made with its folders), as journald or syslogd would hold.
int listenAt(const std::string& path, int type) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The fields of one datagram of journald's native protocol: "NAME=value\n", or, for a value that
// holds a line break, "NAME\n" + 64-bit little-endian length + value + "\n".
std::map<std::string, std::string> journalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t end = datagram.find_first_of("=\n", at);
    if (end == std::string::npos) break;
    const std::string name = datagram.substr(at, end - at);
    if (datagram[end] == '=') {
      const std::size_t lineEnd = datagram.find('\n', end);
      fields[name] = datagram.substr(end + 1, lineEnd - end - 1);
      at = lineEnd + 1;
    } else {
      std::uint64_t length = 0;
      for (int i = 7; i >= 0; --i) {
        length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
      }
      fields[name] = datagram.substr(end + 9, length);
      at = end + 9 + length + 1;
    }
  }
  return fields;
}

TEST(LogTest, AutomaticDestinationFollowsTheSocketsThisMachineHas) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> sockets;
    LogDestination expected;
  };
  const std::vector<Case> cases = {
      {"neither journald nor syslog", {}, LogDestination::standardError},
      {"syslog only", {{"/dev/log", SOCK_DGRAM}}, LogDestination::syslog},
      {"journald",
       {{"/run/systemd/journal/socket", SOCK_DGRAM}, {"/dev/log", SOCK_DGRAM}},
       LogDestination::journal},
      // A plain file where a socket should be is not a log daemon.
      {"a file in place of /dev/log", {{"/dev/log", 0}}, LogDestination::standardError},
  };
  for (const auto& c : cases) {
    const auto result = inPrivateMounts([&](int out) {
      for (const auto& [path, type] : c.sockets) {
        if (type == 0) {
          std::ofstream(path) << "";
        } else {
          listenAt(path, type);
        }
      }
      setLogDestination(LogDestination::automatic);
      writeAll(out, std::to_string(static_cast<int>(logDestination())));
    });
    if (!result) TESK_PREREQUISITE_MISSING() << "needs root for a mount namespace";
    EXPECT_EQ(*result, std::to_string(static_cast<int>(c.expected))) << c.what;
  }
  EXPECT_NE(logDestination(), LogDestination::automatic);
}

TEST(LogTest, JournalReceivesTheWholeMessageWithLevelSubsystemAndCategory) {
  const auto datagram = inPrivateMounts([](int out) {
    const int journal = listenAt("/run/systemd/journal/socket", SOCK_DGRAM);
    timeval wait{2, 0};
    ::setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    setLogDestination(LogDestination::automatic);
    Log("brenn.teskvpn", "tunnel-lifecycle").error("first line\nsecond line");
    char buffer[8192];
    const ssize_t n = ::recv(journal, buffer, sizeof buffer, 0);
    if (n > 0) writeAll(out, std::string(buffer, static_cast<std::size_t>(n)));
  });
  if (!datagram) TESK_PREREQUISITE_MISSING() << "needs root for a mount namespace";
  const auto fields = journalFields(*datagram);
  EXPECT_EQ(fields.count("MESSAGE") ? fields.at("MESSAGE") : "<none>",
            "[brenn.teskvpn:tunnel-lifecycle] first line\nsecond line")
      << *datagram;
  EXPECT_EQ(fields.count("PRIORITY") ? fields.at("PRIORITY") : "<none>", "3");
  EXPECT_EQ(fields.count("TESK_SUBSYSTEM") ? fields.at("TESK_SUBSYSTEM") : "<none>",
            "brenn.teskvpn");
  EXPECT_EQ(fields.count("TESK_CATEGORY") ? fields.at("TESK_CATEGORY") : "<none>",
            "tunnel-lifecycle");
  EXPECT_EQ(fields.count("SYSLOG_IDENTIFIER") ? fields.at("SYSLOG_IDENTIFIER") : "<none>",
            program_invocation_short_name);
}

// A line said on standard error as well as logged is read twice where standard error is the
// log: when the log writes there, or when systemd hands standard error to the journal (a unit's
// output), whichever of the journal or syslog the log uses. Anywhere else (a terminal, a file)
// the admin reads it there.
TEST(LogTest, StandardErrorIsLoggedWhereItIsTheLogsOwnStream) {
  const auto folder = std::filesystem::temp_directory_path();
  const auto stream = folder / ("tesk-log-stream-" + std::to_string(::getpid()));
  const auto other = folder / ("tesk-log-other-" + std::to_string(::getpid()));
  std::ofstream(other) << "";
  const int saved = ::dup(STDERR_FILENO);
  const int target = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(target, 0);
  ::dup2(target, STDERR_FILENO);
  ::close(target);
  auto name = [](const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  };
  const char* before = std::getenv("JOURNAL_STREAM");
  const std::optional<std::string> kept =
      before ? std::optional(std::string(before)) : std::nullopt;
  struct Case {
    const char* what;
    LogDestination destination;
    std::optional<std::string> journalStream;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"the log writes to standard error", LogDestination::standardError, std::nullopt, true},
      {"a unit's output, logging to the journal", LogDestination::journal, name(stream), true},
      {"a unit's output, logging to syslog", LogDestination::syslog, name(stream), true},
      {"a terminal or file, logging to the journal", LogDestination::journal, std::nullopt, false},
      {"a child of a unit whose standard error was redirected", LogDestination::journal,
       name(other), false},
      {"a malformed stream name", LogDestination::journal, name(stream) + "x", false},
  };
  std::vector<std::string> wrong;
  for (const auto& c : cases) {
    setLogDestination(c.destination);
    if (c.journalStream) {
      ::setenv("JOURNAL_STREAM", c.journalStream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    if (standardErrorIsLogged() != c.logged) wrong.push_back(c.what);
  }
  setLogDestination(LogDestination::automatic);
  if (kept) {
    ::setenv("JOURNAL_STREAM", kept->c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::filesystem::remove(stream);
  std::filesystem::remove(other);
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// Standard error gets one line per message, whatever the message holds: a line break in it
// cannot forge a second entry in the log file the output goes to.
TEST(LogTest, StandardErrorGetsOneLineWithTimeProgramLevelAndPlace) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("tesk-log-test-" + std::to_string(::getpid()) + ".log");
  const int saved = ::dup(STDERR_FILENO);
  const int target = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(target, 0);
  ::dup2(target, STDERR_FILENO);
  ::close(target);
  setLogDestination(LogDestination::standardError);
  Log("", "tunnel-lifecycle").notice("ready\n2026-01-01T00:00:00.000Z forged[1] fault: x\x7f");
  Log("brenn.teskvpn", "model").debug("second");
  setLogDestination(LogDestination::automatic);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(file);
  ASSERT_EQ(lines.size(), 2u);
  const std::string program = program_invocation_short_name;
  const std::string pid = std::to_string(::getpid());
  const std::string first = lines[0];
  // "YYYY-MM-DDTHH:MM:SS.mmmZ "
  ASSERT_GT(first.size(), 25u);
  EXPECT_EQ(first[4], '-');
  EXPECT_EQ(first[10], 'T');
  EXPECT_EQ(first.substr(23, 2), "Z ");
  EXPECT_EQ(first.substr(25),
            program + "[" + pid +
                "] notice: [TeskVPN:tunnel-lifecycle] ready\\x0a2026-01-01T00:00:00.000Z "
                "forged[1] fault: x\\x7f");
  EXPECT_EQ(lines[1].substr(25), program + "[" + pid + "] debug: [brenn.teskvpn:model] second");
}

}  // namespace
}  // namespace tesk
