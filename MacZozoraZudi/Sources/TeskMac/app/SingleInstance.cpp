/*
 * Keeps one instance per user with a lock file and a local socket side by side in a private
 * folder. acquire() creates the folder, checks it with unsafeFolderReason(), then takes the lock.
 * On success it listens on the socket, and every incoming connection is dropped at once and turned
 * into raiseRequested(). When a live process holds the lock, askFirstToRaise() connects to that
 * socket, and the connection itself is the request.
 */
#include "TeskMac/app/SingleInstance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace tesk {
namespace {
constexpr const char* baseName = "brenn.teskvpn.macos.zozorazudi";
}

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      lockPath_(QDir(folder_).filePath(QString::fromLatin1(baseName) + ".lock")),
      socketPath_(QDir(folder_).filePath(QString::fromLatin1(baseName) + ".sock")),
      lock_(lockPath_) {
  lock_.setStaleLockTime(0);  // only a lock whose process is gone counts as stale
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::unsafeFolderReason(const QString& folder) {
  struct stat info {};
  const QByteArray path = QFile::encodeName(folder);
  // lstat, not stat, so a symbolic link is reported as itself rather than followed to its target;
  // a missing folder passes, since acquire() creates it.
  if (::lstat(path.constData(), &info) != 0) {
    if (errno == ENOENT) return {};
    return QStringLiteral("%1 cannot be read (%2)")
        .arg(folder, QString::fromLocal8Bit(std::strerror(errno)));
  }
  if (S_ISLNK(info.st_mode)) return QStringLiteral("%1 is a symbolic link").arg(folder);
  if (!S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a folder").arg(folder);
  if (info.st_uid != ::geteuid()) {
    return QStringLiteral("%1 belongs to another user (uid %2)").arg(folder).arg(info.st_uid);
  }
  // Any group or other permission bit fails: 0700 passes, while 0750 is reported as mode 0750
  // (octal, four digits, zero-padded).
  if ((info.st_mode & 077) != 0) {
    return QStringLiteral("%1 is open to other users (mode %2)")
        .arg(folder)
        .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
  }
  return {};
}

QString SingleInstance::defaultFolder() {
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QDir(runtime).exists() && unsafeFolderReason(runtime).isEmpty()) {
    return runtime;
  }
  return QDir(QDir::tempPath()).filePath(QStringLiteral("brenn.teskvpn-%1").arg(::geteuid()));
}

SingleInstance::Outcome SingleInstance::acquire() {
  failure_.clear();
  const QByteArray path = QFile::encodeName(folder_);
  // EEXIST is accepted because an existing folder is checked next anyway; the 0700 mode only
  // applies when the folder is new.
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) {
    failure_ = QStringLiteral("%1 cannot be made (%2)")
                   .arg(folder_, QString::fromLocal8Bit(std::strerror(errno)));
    return Outcome::failed;
  }
  failure_ = unsafeFolderReason(folder_);
  if (!failure_.isEmpty()) return Outcome::failed;
  if (!lock_.tryLock(0)) {
    // LockFailedError means another live process holds the lock; any other error means the lock
    // file could not be made at all.
    if (lock_.error() == QLockFile::LockFailedError) {
      askFirstToRaise();
      return Outcome::alreadyRunning;
    }
    failure_ = QStringLiteral("the lock %1 cannot be made").arg(lockPath_);
    return Outcome::failed;
  }
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(socketPath_);  // a socket file left by a process that died
  server_->listen(socketPath_);
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    // Drains every pending connection in one signal; each peer is disconnected right away and
    // deleted once its disconnect arrives.
    while (auto* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      peer->disconnectFromServer();
      Q_EMIT raiseRequested();
    }
  });
  return Outcome::acquired;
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
