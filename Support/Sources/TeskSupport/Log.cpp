#include "TeskSupport/Log.hpp"

#include <mutex>
#include <utility>

#include <syslog.h>

namespace tesk {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by sinkMutex(). Empty: lines go to syslog.
std::function<void(const LogLine&)>& currentSink() {
  static std::function<void(const LogLine&)> sink;
  return sink;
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

void openSyslogOnce() {
  static std::once_flag once;
  // No ident: syslog uses the program name. LOG_NDELAY is left out so nothing opens until the
  // first line is written.
  std::call_once(once, [] { openlog(nullptr, LOG_PID, LOG_USER); });
}

}  // namespace

Log::Log(std::string subsystem, std::string category)
    : subsystem_(subsystem.empty() ? std::string("TeskVPN") : std::move(subsystem)),
      category_(std::move(category)) {}

void Log::write(LogLevel level, std::string_view message) const {
  {
    std::lock_guard lock(sinkMutex());
    if (currentSink()) {
      currentSink()(LogLine{level, subsystem_, category_, std::string(message)});
      return;
    }
  }
  openSyslogOnce();
  // The message is passed as an argument, never as the format.
  syslog(syslogPriority(level), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
         static_cast<int>(message.size()), message.data());
}

LogCaptureSink::LogCaptureSink(std::function<void(const LogLine&)> sink) {
  std::lock_guard lock(sinkMutex());
  previous_ = std::exchange(currentSink(), std::move(sink));
}

LogCaptureSink::~LogCaptureSink() {
  std::lock_guard lock(sinkMutex());
  currentSink() = std::move(previous_);
}

}  // namespace tesk
