#pragma once
// The development preview's model: a pretend sign-in that opens the home screen after 0.6 s and
// a power button that only explains that no engine is attached. Nothing in the application
// makes one.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <cstdint>

#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// GUI-thread object. A pending sign-in holds a generation; logout() replaces it and cancels the
// wait, so a late or cancelled sign-in never opens the home screen.
class Session final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by whoever shows the preview")
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  enum class Phase { signedOut, loading, home };

  Session(Executor executor, Clock& clock, QObject* parent = nullptr);
  ~Session() override;

  Phase currentPhase() const { return phase_; }
  QString phase() const;
  QString message() const { return message_; }
  QString transport() const { return transport_; }

  Q_INVOKABLE void login();
  Q_INVOKABLE void logout();
  Q_INVOKABLE void connect();
  // The preview's login button: a user name that is not only white space, and a password.
  Q_INVOKABLE static bool canLogin(const QString& username, const QString& password);

 Q_SIGNALS:
  void changed();

 private:
  Executor executor_;
  Clock& clock_;
  Phase phase_ = Phase::signedOut;
  QString message_;
  QString transport_ = QStringLiteral("OV");
  TaskHandle<void> task_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Session*> self_ = std::make_shared<Session*>(this);
};

}  // namespace tesk
