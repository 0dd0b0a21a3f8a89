#pragma once
// The plan panel's state: the chosen device count, the plans for it and the highlighted one.

#include <QtQml/qqmlregistration.h>
#include <QLocale>
#include <QObject>
#include <QQmlListProperty>
#include <QString>

#include "TeskMac/app/MacRow.hpp"
#include "TeskMac/app/MacRowList.hpp"

namespace tesk {

// Made by the screen each time it is shown (device count 1, nothing highlighted). A highlight
// goes nowhere: the panel sells nothing, payment happens on the support page.
class MacPlanPanel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int devices READ devices WRITE setDevices NOTIFY changed)
  Q_PROPERTY(QString selected READ selected NOTIFY changed)
  Q_PROPERTY(QQmlListProperty<tesk::MacRow> rows READ rows NOTIFY changed)
  Q_PROPERTY(QString messenger READ messenger CONSTANT)

 public:
  explicit MacPlanPanel(QObject* parent = nullptr);

  int devices() const { return devices_; }
  // 1 to 5; other values are ignored.
  void setDevices(int devices);
  QString selected() const { return selected_; }
  QQmlListProperty<MacRow> rows() { return rows_.property(this); }
  const QList<MacRow*>& rowList() const { return rows_.rows(); }
  // "메신저: " and the maker's contact (the TESK_MESSENGER_CONTACT build setting).
  static QString messenger();

  // The locale the prices are grouped by (the system's by default).
  void setLocale(const QLocale& locale);

 Q_SIGNALS:
  void changed();

 private:
  void rebuild();

  int devices_ = 1;
  QString selected_;
  QLocale locale_;
  MacRowList rows_;
};

}  // namespace tesk
