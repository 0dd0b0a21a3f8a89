#pragma once
// One running application per user session: a later start asks the first one to show its window.

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace tesk {

// acquire() takes a lock file in `folder` and listens on a local socket beside it. When the lock
// is held by a live process, acquire() asks that process, through its socket, to raise its
// window; the caller then exits without building anything. A lock left by a process that died is
// taken over.
//
// The folder must be this user's alone: a real folder (not a symbolic link) owned by this user
// that no one else may enter. Anywhere else another local user could take the lock first and keep
// the application from starting, or answer on its socket. A folder that fails this, or a lock
// that cannot be made, makes acquire() fail with a reason instead of guessing.
class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    acquired,        // this is the first instance
    alreadyRunning,  // another instance runs and was asked to show its window
    failed,          // no safe lock could be taken; see failureReason()
  };

  explicit SingleInstance(QString folder, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Makes the folder (0700) when it is missing, checks it, and takes the lock.
  Outcome acquire();
  // Why the last acquire() failed, naming the folder or file; empty otherwise.
  const QString& failureReason() const { return failure_; }

  // The folder used when none is given: $XDG_RUNTIME_DIR when it is this user's alone, else
  // "brenn.teskvpn-UID" in the temporary folder.
  static QString defaultFolder();
  // Why `folder` is not this user's alone, or empty when it is (or does not exist yet).
  static QString unsafeFolderReason(const QString& folder);

 Q_SIGNALS:
  // A second start asked this instance to show its window.
  void raiseRequested();

 private:
  void askFirstToRaise() const;

  QString folder_;
  QString lockPath_;
  QString socketPath_;
  QLockFile lock_;
  QString failure_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace tesk
