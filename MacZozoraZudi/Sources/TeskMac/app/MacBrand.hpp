#pragma once
// The window's colours, fonts and text sizes, for QML and C++ alike.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

namespace tesk {

// Colours are sRGB with full opacity. Text sizes are in logical pixels (one point of the
// original design is one logical pixel).
class MacBrand final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor navy READ navy CONSTANT)
  Q_PROPERTY(QColor panel READ panel CONSTANT)
  Q_PROPERTY(QColor cyan READ cyan CONSTANT)
  Q_PROPERTY(QColor warning READ warning CONSTANT)
  Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString monoFontFamily READ monoFontFamily CONSTANT)
  Q_PROPERTY(int title2Size READ title2Size CONSTANT)
  Q_PROPERTY(int bodySize READ bodySize CONSTANT)
  Q_PROPERTY(int captionSize READ captionSize CONSTANT)
  Q_PROPERTY(int footnoteSize READ footnoteSize CONSTANT)

 public:
  using QObject::QObject;

  static QColor navy() { return QColor::fromRgbF(0.047f, 0.09f, 0.161f); }
  static QColor panel() { return QColor::fromRgbF(0.075f, 0.133f, 0.224f); }
  static QColor cyan() { return QColor::fromRgbF(0.22f, 0.82f, 0.9f); }
  // The system orange of error and warning texts.
  static QColor warning() { return QColor(255, 159, 10); }
  static QColor secondaryText() { return QColor(235, 235, 245, 153); }

  static QString fontFamily() { return QStringLiteral("Noto Sans CJK KR"); }
  static QString monoFontFamily() { return QStringLiteral("Noto Sans Mono CJK KR"); }

  static int title2Size() { return 17; }
  static int bodySize() { return 13; }
  static int captionSize() { return 10; }
  static int footnoteSize() { return 10; }
};

}  // namespace tesk
