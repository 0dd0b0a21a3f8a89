// The inspection behind inspectLayout: one visible item in paint order, the helpers its checks
// share, and the inspection itself, whose checks live by concern in the LayoutInspection files.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "LayoutInspector.hpp"

class QFont;
class QQuickItem;
class QQuickWindow;

namespace tesk::testing::layout {

// One visible item in paint order.
struct Node {
  QQuickItem* item = nullptr;
  QRectF scene;          // its box in window coordinates
  QRectF clip;           // what clipping ancestors within its scroll content leave
  QRectF view;           // what of it can be seen now: the window, scroll views, clipping
  double opacity = 1;    // including its ancestors'
  QQuickItem* layer;     // the popup it belongs to, or null for the window's content
  QQuickItem* scroller;  // the nearest scrolling ancestor (a Flickable), or null
};

bool is(const QQuickItem* item, const char* type);
bool isDrawing(const QQuickItem* item);
bool isText(const QQuickItem* item);
double luminance(const QColor& c);
double ratio(const QColor& a, const QColor& b);
QColor over(const QColor& top, double opacity, const QColor& bottom);
std::string describe(const QQuickItem* item);
std::string numbers(const QRectF& r);
bool namedInChain(const QQuickItem* item, const std::set<QString>& names);
bool isAncestor(const QQuickItem* ancestor, const QQuickItem* item);

class Inspection {
 public:
  Inspection(QQuickWindow* window, const LayoutRules& rules);
  std::vector<std::string> run();

 private:
  static QRectF unbounded() { return QRectF(-1e6, -1e6, 2e6, 2e6); }
  void walk(QQuickItem* item, double opacity, QRectF clip, QRectF view, QQuickItem* layer,
            QQuickItem* scroller);
  void fail(const QQuickItem* item, const std::string& what);

  static QColor fillOf(const Node& node);
  static QRectF paintedArea(const Node& node);
  QColor behind(std::size_t index, QPointF point, const Node& of) const;
  std::size_t indexOf(const QQuickItem* item) const;
  double pieceContrast(std::size_t index, const QColor& colour, double lineWidth) const;
  double rectangleContrast(std::size_t index) const;
  static QColor strokeOf(const QQuickItem* shape);
  void reportNonText(const QQuickItem* item, const char* what, double r);
  void checkNonText(std::size_t index);
  // The part of it that shows now.
  static QRectF paintedBox(const Node& node) { return paintedArea(node).intersected(node.view); }

  static QRectF textBox(const QQuickItem* item);
  static QRectF seen(const Node& node);
  static double pixelSize(const QFont& font);
  void checkText(std::size_t index);
  void checkSplitWords();

  void checkReach(const Node& node);
  void checkScrollBar(const Node& node);
  bool mayOverlap(const QQuickItem* a, const QQuickItem* b) const;
  void checkOverlaps();

  QRectF visibleArea(const QQuickItem* item) const;
  void checkFocus();
  void judgeReach(const QQuickItem* item, const QQuickItem* tabBar);
  void judgeFocus(const QQuickItem* item, const QImage& without, const QImage& with);

  QQuickWindow* window_;
  const LayoutRules& rules_;
  std::vector<Node> nodes_;
  QQuickItem* layer_ = nullptr;
  std::vector<std::string> findings_;
};

}  // namespace tesk::testing::layout
