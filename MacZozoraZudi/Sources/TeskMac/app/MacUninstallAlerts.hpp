#pragma once
// The uninstall's modal alerts as an in-window dialog, and its terminate as a quit request.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "TeskMac/system/DirectUninstallAlerts.hpp"
#include "TeskSupport/OneShot.hpp"

namespace tesk {

// GUI-thread object. show() publishes the alert (title, text, buttons) and waits until the
// dialog answers with a button's index, or with none when it is closed otherwise. One alert at
// a time: the uninstall shows them one after another. terminate() asks the termination delegate
// to quit, so the tunnel is stopped the usual way first.
class MacUninstallAlerts final : public QObject, public DirectUninstallAlerts {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)
  Q_PROPERTY(QStringList buttons READ buttons NOTIFY changed)

 public:
  explicit MacUninstallAlerts(std::function<void()> quit, QObject* parent = nullptr);

  bool shown() const { return pending_.has_value(); }
  QString title() const { return QString::fromStdString(alert_.messageText); }
  QString message() const { return QString::fromStdString(alert_.informativeText); }
  QStringList buttons() const;

  // The dialog's answer: a button's index, or -1 when it was closed without one.
  Q_INVOKABLE void answer(int index);

  Async<std::optional<int>> show(Alert alert) override;
  void terminate() override;

 Q_SIGNALS:
  void changed();

 private:
  std::function<void()> quit_;
  Alert alert_;
  std::optional<OneShot<std::optional<int>>> pending_;
};

}  // namespace tesk
