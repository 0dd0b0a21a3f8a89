/*
 * Gives QML and C++ one source for the window's colours, font families, text sizes and stroked
 * icon paths. Every value is a constant returned by a static getter, and each getter is exposed as
 * a CONSTANT property of a QML singleton, so QML reads it once and never waits for a change.
 */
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
  Q_PROPERTY(QColor destructive READ destructive CONSTANT)
  Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
  Q_PROPERTY(QString monoFontFamily READ monoFontFamily CONSTANT)
  Q_PROPERTY(int title2Size READ title2Size CONSTANT)
  Q_PROPERTY(int bodySize READ bodySize CONSTANT)
  Q_PROPERTY(int captionSize READ captionSize CONSTANT)
  Q_PROPERTY(int footnoteSize READ footnoteSize CONSTANT)
  Q_PROPERTY(int calloutSize READ calloutSize CONSTANT)
  // Icons drawn by the window: SVG path data on a 24 x 24 grid, stroked (see Icon.qml).
  Q_PROPERTY(QString eyeIcon READ eyeIcon CONSTANT)
  Q_PROPERTY(QString eyeSlashIcon READ eyeSlashIcon CONSTANT)
  Q_PROPERTY(QString powerIcon READ powerIcon CONSTANT)
  Q_PROPERTY(QString houseIcon READ houseIcon CONSTANT)
  Q_PROPERTY(QString bellIcon READ bellIcon CONSTANT)
  Q_PROPERTY(QString personIcon READ personIcon CONSTANT)
  Q_PROPERTY(QString creditcardIcon READ creditcardIcon CONSTANT)
  Q_PROPERTY(QString chevronDownIcon READ chevronDownIcon CONSTANT)
  Q_PROPERTY(QString chevronRightIcon READ chevronRightIcon CONSTANT)
  Q_PROPERTY(QString arrowClockwiseIcon READ arrowClockwiseIcon CONSTANT)
  Q_PROPERTY(QString checkmarkIcon READ checkmarkIcon CONSTANT)

 public:
  using QObject::QObject;

  // fromRgbF takes fractions from 0 to 1, so these three colours are not exact 8-bit values.
  static QColor navy() { return QColor::fromRgbF(0.047f, 0.09f, 0.161f); }
  static QColor panel() { return QColor::fromRgbF(0.075f, 0.133f, 0.224f); }
  static QColor cyan() { return QColor::fromRgbF(0.22f, 0.82f, 0.9f); }
  // The system orange of error and warning texts.
  static QColor warning() { return QColor(255, 159, 10); }
  // The red of buttons that remove or end something (5.7:1 on `panel`).
  static QColor destructive() { return QColor(255, 105, 97); }
  // Alpha 153 of 255 draws this text at about 60% opacity over whatever lies behind it.
  static QColor secondaryText() { return QColor(235, 235, 245, 153); }

  // Both families must be installed for the Korean labels to render in them.
  static QString fontFamily() { return QStringLiteral("Noto Sans CJK KR"); }
  static QString monoFontFamily() { return QStringLiteral("Noto Sans Mono CJK KR"); }

  static int title2Size() { return 17; }
  static int bodySize() { return 13; }
  // Caption and footnote currently share one size, 10 logical pixels.
  static int captionSize() { return 10; }
  static int footnoteSize() { return 10; }
  static int calloutSize() { return 12; }

  // The outline is a closed shape made of four cubic curves from x 2 to x 22. The pupil is a
  // circle of radius 3 centred at 12,12, drawn as two half arcs because an SVG arc whose start and
  // end are the same point draws nothing.
  static QString eyeIcon() {
    return QStringLiteral(
        "M2 12 C 4 8 7.5 5 12 5 C 16.5 5 20 8 22 12 C 20 16 16.5 19 12 19 C 7.5 19 4 16 2 12 Z M "
        "15 12 A 3 3 0 1 1 9 12 A 3 3 0 1 1 15 12");
  }
  // This is the eye path unchanged, plus a diagonal stroke from corner 3,3 to corner 21,21.
  static QString eyeSlashIcon() {
    return QStringLiteral(
        "M2 12 C 4 8 7.5 5 12 5 C 16.5 5 20 8 22 12 C 20 16 16.5 19 12 19 C 7.5 19 4 16 2 12 Z M "
        "15 12 A 3 3 0 1 1 9 12 A 3 3 0 1 1 15 12 M 3 3 L 21 21");
  }
  // The large arc of radius 8 runs from 6.3,6.3 round the bottom to 17.7,6.3. This leaves a gap at
  // the top, where the vertical stroke stands.
  static QString powerIcon() {
    return QStringLiteral("M12 2 L 12 11 M 6.3 6.3 A 8 8 0 1 0 17.7 6.3");
  }
  static QString houseIcon() {
    return QStringLiteral(
        "M3 11 L 12 3 L 21 11 M 5 10 L 5 20 L 10 20 L 10 14 L 14 14 L 14 20 L 19 20 L 19 10");
  }
  static QString bellIcon() {
    return QStringLiteral(
        "M6 16 L 6 11 A 6 6 0 0 1 18 11 L 18 16 L 20 18 L 4 18 Z M 10 20 A 2 2 0 0 0 14 20");
  }
  // The head is a circle of radius 4 centred at 12,8, split into two arcs for the same reason as
  // the eye. The shoulders are two curves from 4,21 to 20,21.
  static QString personIcon() {
    return QStringLiteral(
        "M16 8 A 4 4 0 1 1 8 8 A 4 4 0 1 1 16 8 M 4 21 C 5 17 8 15 12 15 C 16 15 19 17 20 21");
  }
  // Quadratic curves round the rectangle's corners. The last segment draws the stripe across at y
  // 10.
  static QString creditcardIcon() {
    return QStringLiteral(
        "M4 5 L 20 5 Q 22 5 22 7 L 22 17 Q 22 19 20 19 L 4 19 Q 2 19 2 17 L 2 7 Q 2 5 4 5 Z M 2 10 "
        "L 22 10");
  }
  static QString chevronDownIcon() { return QStringLiteral("M6 9 L 12 15 L 18 9"); }
  static QString chevronRightIcon() { return QStringLiteral("M9 6 L 15 12 L 9 18"); }
  // The open arc ends at 17.7,6.3, and the arrowhead is a separate path from 20,4 down to 20,9 and
  // left to 15,9.
  static QString arrowClockwiseIcon() {
    return QStringLiteral("M20 12 A 8 8 0 1 1 17.7 6.3 M 20 4 L 20 9 L 15 9");
  }
  static QString checkmarkIcon() { return QStringLiteral("M4 12 L 9 17 L 20 6"); }
};

}  // namespace tesk
