#pragma once
// One running application per user session: a later start asks the first one to show its window.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace tesk {

// acquire() takes a lock file in `folder` (the user's $XDG_RUNTIME_DIR) and listens on a local
// socket beside it. When the lock is held by a live process, acquire() returns false after asking
// that process, through its socket, to raise its window; the caller then exits without building
// anything. A lock left by a process that died is taken over.
class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  explicit SingleInstance(QString folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  bool acquire();

  // The folder used when none is given: $XDG_RUNTIME_DIR, else the temporary folder.
  static QString defaultFolder();

 Q_SIGNALS:
  // A second start asked this instance to show its window.
  void raiseRequested();

 private:
  void askFirstToRaise() const;

  QString lockPath_;
  QString socketPath_;
  QLockFile lock_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace tesk
