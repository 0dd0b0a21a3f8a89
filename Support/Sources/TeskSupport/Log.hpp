// Logging by subsystem and category to the journal, syslog or standard error, with a capture sink
// for tests.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace tesk {

enum class LogLevel { debug, info, notice, error, fault };

// One line as handed to the sink.
struct LogLine {
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;
};

// Where lines go while no capture sink is installed.
enum class LogDestination {
  automatic,      // the journal where journald listens, else syslog where /dev/log exists, else
                  // standard error
  journal,        // journald's native protocol, with the subsystem and category as fields
  syslog,         // syslog(3), "[subsystem:category] message"
  standardError,  // one line per message on standard error, with time, level and pid
};

// Sends every later line of every Log in the process to `destination`; `automatic` looks at what
// this machine has now. Without a call the process starts at `automatic`.
void setLogDestination(LogDestination destination);

// The destination in effect (never `automatic`).
LogDestination logDestination();

// Whether a line on standard error ends up where the log's lines go, so that a line both logged
// and said there would be read twice: the log writes to standard error, or standard error is the
// journal's stream for a unit (systemd names that stream in JOURNAL_STREAM as
// "device:inode"), which also holds what the journal or syslog receive.
bool standardErrorIsLogged();

// A logger for one subsystem (the bundle identifier, fallback "TeskVPN") and category
// (e.g. "tunnel-lifecycle"). Cheap to copy; callable from any thread.
//
// Never hand it a secret as text: values that hold secrets stream as their redacted text, so
// pass the value itself (`log.info("saved ", credentials)`), never its fields.
class Log {
 public:
  Log(std::string subsystem, std::string category);

  template <class... Parts>
  void debug(const Parts&... parts) const {
    write(LogLevel::debug, compose(parts...));
  }
  template <class... Parts>
  void info(const Parts&... parts) const {
    write(LogLevel::info, compose(parts...));
  }
  template <class... Parts>
  void notice(const Parts&... parts) const {
    write(LogLevel::notice, compose(parts...));
  }
  template <class... Parts>
  void error(const Parts&... parts) const {
    write(LogLevel::error, compose(parts...));
  }
  template <class... Parts>
  void fault(const Parts&... parts) const {
    write(LogLevel::fault, compose(parts...));
  }

  void write(LogLevel level, std::string_view message) const;

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  template <class... Parts>
  static std::string compose(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
  }

  std::string subsystem_;
  std::string category_;
};

// While alive, every line of every Log in the process goes to `sink` instead of its destination
// (tests). Sinks nest: the newest one receives lines; destroying it restores the previous one.
// The sink is called from the logging thread under a process-wide lock: keep it short and do
// not log from inside it.
class LogCaptureSink {
 public:
  explicit LogCaptureSink(std::function<void(const LogLine&)> sink);
  ~LogCaptureSink();
  LogCaptureSink(const LogCaptureSink&) = delete;
  LogCaptureSink& operator=(const LogCaptureSink&) = delete;

 private:
  std::function<void(const LogLine&)> previous_;
};

}  // namespace tesk
