// The layers' progress and failures as the host's events, log lines and the session's end.
#include "ovpn/Client.hpp"

#include <optional>
#include <string>

namespace ovpn {

void Client::emit(const std::string& name, bool error, bool fatal, const std::string& info) {
  Event e;
  e.name = name;
  e.error = error;
  e.fatal = fatal;
  e.info = info;
  event(e);
}

void Client::sessionProgress(const std::string& name) {
  emit(name);
}

void Client::sessionLog(const std::string& text) {
  log({text});
}

void Client::transportWaiting() {
  emit("WAIT");
}

void Client::sessionFailed(const SessionFailure& failure) {
  end(failure);
}

void Client::tunFailed(TunHost::Failure failure, const std::string& info) {
  stats_.add(failure == TunHost::Failure::Read ? Stat::TunReadError : Stat::TunWriteError);
  end(SessionFailure{"TUN_ERROR", false, std::nullopt, info});
}

void Client::transportFailed(TransportHost::Failure failure, const std::string& info) {
  if (ended_) return;
  std::optional<Stat> stat;
  switch (failure) {
    case TransportHost::Failure::Resolve:
      break;
    case TransportHost::Failure::Connect:
      stat = Stat::TcpConnectError;
      break;
    case TransportHost::Failure::Eof:
      stat = Stat::NetworkEofError;
      break;
    case TransportHost::Failure::Receive:
      stat = Stat::NetworkRecvError;
      break;
    case TransportHost::Failure::Send:
      stat = Stat::NetworkSendError;
      break;
    case TransportHost::Failure::BadLength:
      stat = Stat::TcpSizeError;
      break;
  }
  if (connected_) {
    // After CONNECTED a lost link is transient: the host decides whether to
    // start again (this engine never reconnects by itself).
    if (stat) stats_.add(*stat);
    failedWithError_ = true;
    failureMessage_ = "RECONNECTING: " + info;
    log({failureMessage_});
    emit("RECONNECTING", false, false, info);
    end(std::nullopt);
    return;
  }
  end(SessionFailure{"TRANSPORT_ERROR", false, stat, info});
}

}  // namespace ovpn
