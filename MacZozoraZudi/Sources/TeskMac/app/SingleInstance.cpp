#include "TeskMac/app/SingleInstance.hpp"

#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace tesk {
namespace {
constexpr const char* baseName = "brenn.teskvpn.macos.zozorazudi";
}

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent),
      lockPath_(QDir(folder).filePath(QString::fromLatin1(baseName) + ".lock")),
      socketPath_(QDir(folder).filePath(QString::fromLatin1(baseName) + ".sock")),
      lock_(lockPath_) {
  lock_.setStaleLockTime(0);  // only a lock whose process is gone counts as stale
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::defaultFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  return QDir::tempPath();
}

bool SingleInstance::acquire() {
  if (!lock_.tryLock(0)) {
    askFirstToRaise();
    return false;
  }
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(socketPath_);  // a socket file left by a process that died
  server_->listen(socketPath_);
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (auto* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      peer->disconnectFromServer();
      Q_EMIT raiseRequested();
    }
  });
  return true;
}

void SingleInstance::askFirstToRaise() const {
  // Connecting is the whole request; the first instance reads nothing from the peer.
  QLocalSocket socket;
  socket.connectToServer(socketPath_);
  if (socket.waitForConnected(1000)) {
    socket.waitForDisconnected(1000);
  }
}

}  // namespace tesk
