// What the inspection makes of colours: what a fill paints and what lies behind a piece, and the
// contrast of indicators and controls against it.

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <sstream>

#include "LayoutInspection.hpp"

namespace tesk::testing::layout {

// The colour a fill of this node paints, or an invalid colour when it paints none.
QColor Inspection::fillOf(const Node& node) {
  if (!is(node.item, "QQuickRectangle")) return {};
  if (auto* gradient = node.item->property("gradient").value<QObject*>()) {
    // A gradient counts as the mean of its stops.
    double r = 0, g = 0, b = 0, a = 0;
    int stops = 0;
    for (auto* stop : gradient->children()) {
      const QColor c = stop->property("color").value<QColor>();
      if (!c.isValid()) continue;
      r += c.redF();
      g += c.greenF();
      b += c.blueF();
      a += c.alphaF();
      ++stops;
    }
    if (stops > 0)
      return QColor::fromRgbF(static_cast<float>(r / stops), static_cast<float>(g / stops),
                              static_cast<float>(b / stops), static_cast<float>(a / stops));
  }
  const QColor c = node.item->property("color").value<QColor>();
  return c.isValid() && c.alpha() > 0 ? c : QColor();
}

// A Rectangle's painted box in the window, wherever it lies: a padded rectangle paints inside
// its padding.
QRectF Inspection::paintedArea(const Node& node) {
  QRectF local(0, 0, node.item->width(), node.item->height());
  const QVariant top = node.item->property("topPadding");
  if (top.isValid()) {
    local.adjust(node.item->property("leftPadding").toDouble(), top.toDouble(),
                 -node.item->property("rightPadding").toDouble(),
                 -node.item->property("bottomPadding").toDouble());
  }
  return node.item->mapRectToScene(local);
}

// What has been painted at `point` before node `index`, the window's colour at the bottom, for
// the piece `of`. What scrolls with that piece is taken where it lies in the scroll content,
// so a piece scrolled out of view is judged on what is drawn behind it once scrolled to; what
// stays put is taken at the nearest place within the view.
QColor Inspection::behind(std::size_t index, QPointF point, const Node& of) const {
  QColor colour = window_->color();
  colour.setAlphaF(1);
  QPointF still = point;
  if (of.scroller != nullptr && !of.view.isEmpty()) {
    still.setX(std::clamp(point.x(), of.view.left(), of.view.right() - 0.5));
    still.setY(std::clamp(point.y(), of.view.top(), of.view.bottom() - 0.5));
  }
  for (std::size_t i = 0; i < index; ++i) {
    const Node& node = nodes_[i];
    const QColor fill = fillOf(node);
    if (!fill.isValid()) continue;
    const bool scrolls = of.scroller != nullptr && isAncestor(of.scroller, node.item);
    const bool under = scrolls ? paintedArea(node).intersected(node.clip).contains(point)
                               : paintedBox(node).contains(still);
    if (under) colour = over(fill, node.opacity, colour);
  }
  return colour;
}

std::size_t Inspection::indexOf(const QQuickItem* item) const {
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    if (nodes_[i].item == item) return i;
  return nodes_.size();
}

// Best contrast of a painted piece (fill or border) against what lies behind it, taken at its
// centre and just inside its four edges (the worst of the five places counts).
double Inspection::pieceContrast(std::size_t index, const QColor& colour, double lineWidth) const {
  const Node& node = nodes_[index];
  const QRectF box = paintedBox(node);
  if (box.isEmpty()) return 21;
  const double inset = std::min({1.0, box.width() / 2, box.height() / 2});
  const std::vector<QPointF> places{box.center(),
                                    {box.center().x(), box.top() + inset},
                                    {box.center().x(), box.bottom() - inset},
                                    {box.left() + inset, box.center().y()},
                                    {box.right() - inset, box.center().y()}};
  double worst = 21;
  for (const QPointF& place : places) {
    const QColor back = behind(index, place, node);
    QColor fill = fillOf(node);
    double best = fill.isValid() ? ratio(over(fill, node.opacity, back), back) : 1;
    if (lineWidth >= 1 && colour.isValid())
      best = std::max(best, ratio(over(colour, node.opacity, back), back));
    worst = std::min(worst, best);
  }
  return worst;
}

double Inspection::rectangleContrast(std::size_t index) const {
  const auto* item = nodes_[index].item;
  auto* border = item->property("border").value<QObject*>();
  const QColor line = border != nullptr ? border->property("color").value<QColor>() : QColor();
  const double width = border != nullptr ? border->property("width").toDouble() : 0;
  return pieceContrast(index, line, width);
}

// The stroke of a drawn shape: its own colour property, else its first path's stroke.
QColor Inspection::strokeOf(const QQuickItem* shape) {
  const QColor own = shape->property("color").value<QColor>();
  if (own.isValid()) return own;
  for (auto* child : shape->children()) {
    const QColor stroke = child->property("strokeColor").value<QColor>();
    if (stroke.isValid()) return stroke;
  }
  return {};
}

void Inspection::reportNonText(const QQuickItem* item, const char* what, double r) {
  std::ostringstream out;
  out << what << " contrast " << std::round(r * 100) / 100 << ":1 against what lies behind it, "
      << "needs 3:1 " << numbers(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
  fail(item, out.str());
}

// Indicators (a switch's track and knob, a busy indicator, a scroll bar's handle) and the
// controls that a member must be able to make out without their text.
void Inspection::checkNonText(std::size_t index) {
  const Node& node = nodes_[index];
  QQuickItem* item = node.item;
  if (!item->isEnabled()) return;
  if (is(item, "QQuickBusyIndicator")) {
    auto* content = item->property("contentItem").value<QQuickItem*>();
    // Judged while it turns, also while it still fades in.
    if (content == nullptr || !item->property("running").toBool()) return;
    if (std::min(content->width(), content->height()) < 12) {
      std::ostringstream out;
      out << "busy indicator drawn " << std::lround(content->width()) << " x "
          << std::lround(content->height()) << " px, too small to see";
      fail(item, out.str());
    }
    QColor pen = content->property("pen").value<QColor>();
    if (!pen.isValid()) pen = content->property("color").value<QColor>();
    const QColor back = behind(index + 1, node.scene.center(), node);
    const double r = ratio(over(pen, node.opacity, back), back);
    if (r < 3) reportNonText(item, "busy indicator", r);
    return;
  }
  if (is(item, "QQuickScrollBar")) {
    // Judged where there is more to scroll to; elsewhere it only fades away.
    if (item->property("size").toDouble() >= 1) return;
    auto* handle = item->property("contentItem").value<QQuickItem*>();
    const std::size_t at = handle != nullptr ? indexOf(handle) : nodes_.size();
    if (at == nodes_.size()) return;
    const double r = rectangleContrast(at);
    if (r < 3) reportNonText(item, "scroll bar", r);
    return;
  }
  if (!is(item, "QQuickAbstractButton")) return;
  if (auto* indicator = item->property("indicator").value<QQuickItem*>()) {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].item != indicator && !isAncestor(indicator, nodes_[i].item)) continue;
      if (!is(nodes_[i].item, "QQuickRectangle")) continue;
      const double r = rectangleContrast(i);
      if (r < 3) reportNonText(nodes_[i].item, "switch or check indicator", r);
    }
    return;
  }
  // A button whose shape stands out is seen; otherwise its drawn icon must stand out.
  auto* background = item->property("background").value<QQuickItem*>();
  for (std::size_t i = 0; i < nodes_.size() && background != nullptr; ++i) {
    if (nodes_[i].item != background && !isAncestor(background, nodes_[i].item)) continue;
    if (is(nodes_[i].item, "QQuickRectangle") && rectangleContrast(i) >= 3) return;
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (!isAncestor(item, nodes_[i].item) || !isDrawing(nodes_[i].item)) continue;
    const QColor stroke = strokeOf(nodes_[i].item);
    const QColor back = behind(i, nodes_[i].scene.center(), nodes_[i]);
    const double r = ratio(over(stroke, nodes_[i].opacity, back), back);
    if (r < 3) reportNonText(nodes_[i].item, "icon", r);
  }
}

}  // namespace tesk::testing::layout
