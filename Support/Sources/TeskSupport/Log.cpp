#include "TeskSupport/Log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace tesk {

namespace {

std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by logMutex(). Empty: lines go to the destination.
std::function<void(const LogLine&)>& currentSink() {
  static std::function<void(const LogLine&)> sink;
  return sink;
}

// Guarded by logMutex(). `automatic` until the first line or setLogDestination() resolves it.
LogDestination& currentDestination() {
  static LogDestination destination = LogDestination::automatic;
  return destination;
}

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

bool isSocket(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISSOCK(info.st_mode);
}

LogDestination resolve(LogDestination destination) {
  if (destination != LogDestination::automatic) return destination;
  if (isSocket(kJournalSocket)) return LogDestination::journal;
  if (isSocket("/dev/log")) return LogDestination::syslog;
  return LogDestination::standardError;
}

int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return LOG_DEBUG;
    case LogLevel::info:
      return LOG_INFO;
    case LogLevel::notice:
      return LOG_NOTICE;
    case LogLevel::error:
      return LOG_ERR;
    case LogLevel::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::notice:
      return "notice";
    case LogLevel::error:
      return "error";
    case LogLevel::fault:
      return "fault";
  }
  return "notice";
}

void writeSyslog(LogLevel level, const std::string& subsystem, const std::string& category,
                 std::string_view message) {
  static std::once_flag once;
  // No ident: syslog uses the program name. LOG_NDELAY is left out so nothing opens until the
  // first line is written.
  std::call_once(once, [] { openlog(nullptr, LOG_PID, LOG_USER); });
  // The message is passed as an argument, never as the format.
  syslog(syslogPriority(level), "[%s:%s] %.*s", subsystem.c_str(), category.c_str(),
         static_cast<int>(message.size()), message.data());
}

// journald's native protocol, spoken directly rather than through libsystemd, which would keep
// that library and the ones it pulls in resident in the long-running service: one datagram per
// line, every field "NAME=value\n", or "NAME\n" + its 64-bit little-endian length + value + "\n"
// when the value holds a line break, so a message with line breaks or any other byte arrives
// whole. Returns false when journald did not take the line (also when it is too long for one
// datagram).
bool writeJournal(LogLevel level, const std::string& subsystem, const std::string& category,
                  std::string_view message) {
  static const int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (journal < 0) return false;
  const std::pair<const char*, std::string> fields[] = {
      {"MESSAGE", "[" + subsystem + ":" + category + "] " + std::string(message)},
      {"PRIORITY", std::to_string(syslogPriority(level))},
      {"SYSLOG_IDENTIFIER", program_invocation_short_name},
      {"TESK_SUBSYSTEM", subsystem},
      {"TESK_CATEGORY", category},
  };
  std::string datagram;
  for (const auto& [name, value] : fields) {
    datagram += name;
    if (value.find('\n') == std::string::npos) {
      datagram += '=';
    } else {
      datagram += '\n';
      std::uint64_t length = value.size();
      for (int i = 0; i < 8; ++i, length >>= 8) datagram += static_cast<char>(length & 0xff);
    }
    datagram += value;
    datagram += '\n';
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kJournalSocket, sizeof address.sun_path - 1);
  ssize_t sent;
  do {
    sent = ::sendto(journal, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(datagram.size());
}

// One line: "2026-01-02T03:04:05.678Z program[pid] level: [subsystem:category] message". Control
// characters in the message are written as \xNN, so a message can never add a line of its own.
void writeStandardError(LogLevel level, const std::string& subsystem, const std::string& category,
                        std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[40];
  const auto stampLength = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char prefix[160];
  std::snprintf(prefix, sizeof prefix, "%.*s.%03dZ %s[%d] %s: ", static_cast<int>(stampLength),
                stamp, static_cast<int>(millis), program_invocation_short_name,
                static_cast<int>(::getpid()), levelName(level));
  std::string line = prefix;
  line += "[" + subsystem + ":" + category + "] ";
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
  line += '\n';
  // One write, so lines of several threads or processes sharing the file never interleave.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void setLogDestination(LogDestination destination) {
  std::lock_guard lock(logMutex());
  currentDestination() = resolve(destination);
}

LogDestination logDestination() {
  std::lock_guard lock(logMutex());
  currentDestination() = resolve(currentDestination());
  return currentDestination();
}

bool standardErrorIsLogged() {
  if (logDestination() == LogDestination::standardError) return true;
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char rest = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  struct stat info {};
  return ::fstat(STDERR_FILENO, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

Log::Log(std::string subsystem, std::string category)
    : subsystem_(subsystem.empty() ? std::string("TeskVPN") : std::move(subsystem)),
      category_(std::move(category)) {}

void Log::write(LogLevel level, std::string_view message) const {
  LogDestination destination;
  {
    std::lock_guard lock(logMutex());
    if (currentSink()) {
      currentSink()(LogLine{level, subsystem_, category_, std::string(message)});
      return;
    }
    currentDestination() = resolve(currentDestination());
    destination = currentDestination();
  }
  switch (destination) {
    case LogDestination::journal:
      // A journal that went away since: the line still goes somewhere.
      if (!writeJournal(level, subsystem_, category_, message)) {
        writeStandardError(level, subsystem_, category_, message);
      }
      return;
    case LogDestination::syslog:
      writeSyslog(level, subsystem_, category_, message);
      return;
    case LogDestination::automatic:
    case LogDestination::standardError:
      writeStandardError(level, subsystem_, category_, message);
      return;
  }
}

LogCaptureSink::LogCaptureSink(std::function<void(const LogLine&)> sink) {
  std::lock_guard lock(logMutex());
  previous_ = std::exchange(currentSink(), std::move(sink));
}

LogCaptureSink::~LogCaptureSink() {
  std::lock_guard lock(logMutex());
  currentSink() = std::move(previous_);
}

}  // namespace tesk
