#pragma once
// One row of a list on a screen (a notice, a device, a server, a plan) with its own action.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <functional>

namespace tesk {

// The list's delegate shows the fields and calls activate(); it never reaches past its row.
// Texts are service or user data: the screens show them as plain text.
class MacRow final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the view")
  Q_PROPERTY(QString key MEMBER key CONSTANT)
  Q_PROPERTY(QString title MEMBER title CONSTANT)
  Q_PROPERTY(QString detail MEMBER detail CONSTANT)
  Q_PROPERTY(QString flag MEMBER flag CONSTANT)
  Q_PROPERTY(bool enabled MEMBER enabled CONSTANT)
  Q_PROPERTY(bool selected MEMBER selected CONSTANT)
  // The row's action runs: the row keeps the focus it has, drawn as disabled, and does nothing.
  Q_PROPERTY(bool held MEMBER held CONSTANT)
  // What the row's last action ended with, shown under the row; empty for nothing.
  Q_PROPERTY(QString note MEMBER note CONSTANT)

 public:
  MacRow(QString key, QString title, QString detail, QString flag, bool enabled, bool selected,
         std::function<void()> action, QObject* parent = nullptr)
      : QObject(parent),
        key(std::move(key)),
        title(std::move(title)),
        detail(std::move(detail)),
        flag(std::move(flag)),
        enabled(enabled),
        selected(selected),
        action_(std::move(action)) {}

  Q_INVOKABLE void activate() {
    if (enabled && !held && action_) action_();
  }

  // Equal content: a list whose rows are all equal is left as it is.
  bool sameAs(const MacRow& other) const {
    return key == other.key && title == other.title && detail == other.detail &&
           flag == other.flag && enabled == other.enabled && selected == other.selected &&
           held == other.held && note == other.note;
  }

  QString key;
  QString title;
  QString detail;
  QString flag;
  bool enabled;
  bool selected;
  bool held = false;
  QString note;

 private:
  std::function<void()> action_;
};

}  // namespace tesk
