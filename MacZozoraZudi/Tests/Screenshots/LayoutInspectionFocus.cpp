// What the inspection makes of the keyboard focus: each control, once it has the focus, in view
// and showing it.

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>

#include "LayoutInspection.hpp"

namespace tesk::testing::layout {

// What of `item` a member can see: the window, less what its scroll areas hide.
QRectF Inspection::visibleArea(const QQuickItem* item) const {
  QRectF area(0, 0, window_->width(), window_->height());
  for (auto* parent = item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
    if (is(parent, "QQuickFlickable") || parent->clip())
      area =
          area.intersected(parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height())));
  }
  return area;
}

// Every control that takes focus from the keyboard, once it has the focus, lies wholly in view
// (its scroll area brings it there), clear of the tab bar, and shows that it has the focus: the
// pixels on and around it that change by a contrast of 3:1 or more add up to at least a
// one-pixel line all round it. Each control is pictured without and then with the focus, with
// no events between the two, so nothing else moves meanwhile. The scroll positions are put back.
void Inspection::checkFocus() {
  std::vector<QQuickItem*> focusable;
  std::vector<std::pair<QQuickItem*, double>> scrolls;
  QQuickItem* tabBar = nullptr;
  for (const auto& node : nodes_) {
    if (is(node.item, "QQuickFlickable"))
      scrolls.emplace_back(node.item, node.item->property("contentY").toDouble());
    if (node.item->objectName() == QStringLiteral("tabBar") && node.layer == layer_)
      tabBar = node.item;
    if (node.layer != layer_ || node.scene.isEmpty()) continue;
    if (node.item->activeFocusOnTab() && node.item->isEnabled()) focusable.push_back(node.item);
  }
  if (focusable.empty()) return;
  QQuickItem* previous = window_->activeFocusItem();
  // Holds the focus between pictures; draws nothing.
  QQuickItem sink;
  sink.setParentItem(layer_ != nullptr ? layer_ : window_->contentItem());
  for (auto* item : focusable) {
    item->forceActiveFocus(Qt::TabFocusReason);
    judgeReach(item, tabBar);
    sink.forceActiveFocus();
    const QImage without = window_->grabWindow();
    item->forceActiveFocus(Qt::TabFocusReason);
    const QImage with = window_->grabWindow();
    judgeFocus(item, without, with);
  }
  sink.forceActiveFocus();
  sink.setParentItem(nullptr);
  for (const auto& [flickable, contentY] : scrolls) flickable->setProperty("contentY", contentY);
  if (previous != nullptr) previous->forceActiveFocus();
}

void Inspection::judgeReach(const QQuickItem* item, const QQuickItem* tabBar) {
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  const QRectF area = visibleArea(item);
  std::ostringstream out;
  if (!area.adjusted(-1, -1, 1, 1).contains(box)) {
    out << "focused out of sight: " << numbers(box) << ", visible only within " << numbers(area);
    fail(item, out.str());
    out.str({});
  }
  if (tabBar != nullptr && tabBar->isVisible() && !isAncestor(tabBar, item)) {
    const QRectF bar = tabBar->mapRectToScene(QRectF(0, 0, tabBar->width(), tabBar->height()));
    const QRectF under = bar.intersected(box);
    if (under.width() > 1 && under.height() > 1) {
      out << "focused under the tab bar: " << numbers(box) << " meets the bar at " << numbers(bar);
      fail(item, out.str());
    }
  }
}

void Inspection::judgeFocus(const QQuickItem* item, const QImage& without, const QImage& with) {
  const QRectF box = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  // The picture is in device pixels; its ratio to the window is not always recorded in it.
  const double scale = static_cast<double>(with.width()) / std::max(1, window_->width());
  const QRect around = QRectF(box.adjusted(-8, -8, 8, 8).topLeft() * scale,
                              box.adjusted(-8, -8, 8, 8).bottomRight() * scale)
                           .toAlignedRect()
                           .intersected(with.rect())
                           .intersected(without.rect());
  static const std::array<double, 256> linear = [] {
    std::array<double, 256> table{};
    for (int v = 0; v < 256; ++v) {
      const double c = v / 255.0;
      table[static_cast<std::size_t>(v)] =
          c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return table;
  }();
  const auto lum = [](QRgb p) {
    return 0.2126 * linear[static_cast<std::size_t>(qRed(p))] +
           0.7152 * linear[static_cast<std::size_t>(qGreen(p))] +
           0.0722 * linear[static_cast<std::size_t>(qBlue(p))];
  };
  long long changed = 0;
  for (int y = around.top(); y <= around.bottom(); ++y) {
    for (int x = around.left(); x <= around.right(); ++x) {
      const QRgb a = without.pixel(x, y);
      const QRgb b = with.pixel(x, y);
      if (a == b) continue;
      const double la = lum(a);
      const double lb = lum(b);
      if ((std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05) >= 3) ++changed;
    }
  }
  const auto needed = std::llround(2 * (box.width() + box.height()) * scale * scale);
  if (changed >= needed) return;
  std::ostringstream out;
  out << "focus not visible: " << changed
      << " pixels change by 3:1 or more when it takes the focus, a line all round it needs "
      << needed << " " << numbers(box);
  fail(item, out.str());
}

}  // namespace tesk::testing::layout
