/*
 * Flattens a window's visible items into nodes and checks each, so that layout faults come back as
 * text lines. The constructor walks the tree once, recording for each visible item its scene
 * rectangle, the clip and view rectangles left by clipping ancestors, its combined opacity, the
 * popup layer it belongs to and the nearest Flickable above it. run then applies the per-item
 * checks to nodes of the chosen layer, then the checks across items, and each fault is added
 * through fail. inspectLayout builds a fresh Inspection for each call, so no findings carry over
 * between calls.
 */
#include "LayoutInspector.hpp"

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <sstream>

#include "LayoutInspection.hpp"

namespace tesk::testing::layout {

// inherits follows the meta-object class chain, so subclasses also match.
bool is(const QQuickItem* item, const char* type) {
  return item->inherits(type);
}

// A line drawing: a shape, or an icon pictured from path data in its own colour.
bool isDrawing(const QQuickItem* item) {
  // Any item having both a path and a color property counts, not only shapes.
  return is(item, "QQuickShape") ||
         (item->property("path").isValid() && item->property("color").isValid());
}

bool isText(const QQuickItem* item) {
  return is(item, "QQuickText") || is(item, "QQuickTextEdit") || is(item, "QQuickTextInput");
}

// Each channel is linearised from sRGB and then weighted: white gives 1, black gives 0.
double luminance(const QColor& c) {
  const auto channel = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  // The ratio is symmetric; white against black gives 1.05 / 0.05 = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` with its alpha (times `opacity`) drawn over the opaque `bottom`.
QColor over(const QColor& top, double opacity, const QColor& bottom) {
  // Alpha times opacity is clamped to 0–1 and the result is opaque: white at opacity 0.5 over
  // black gives mid grey.
  const double a = std::clamp(top.alphaF() * opacity, 0.0, 1.0);
  return QColor::fromRgbF(static_cast<float>(a * top.redF() + (1 - a) * bottom.redF()),
                          static_cast<float>(a * top.greenF() + (1 - a) * bottom.greenF()),
                          static_cast<float>(a * top.blueF() + (1 - a) * bottom.blueF()));
}

std::string describe(const QQuickItem* item) {
  std::ostringstream out;
  const QString text = item->property("text").toString();
  // The label is the objectName, else the class name, then up to 24 characters of text.
  out << (item->objectName().isEmpty() ? item->metaObject()->className()
                                       : item->objectName().toStdString());
  if (!text.isEmpty()) out << " \"" << text.left(24).toStdString() << "\"";
  // The nearest named ancestor tells where an unnamed item sits.
  for (auto* parent = item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
    if (!parent->objectName().isEmpty()) {
      out << " in " << parent->objectName().toStdString();
      break;
    }
  }
  return out.str();
}

std::string numbers(const QRectF& r) {
  std::ostringstream out;
  out << "[x " << std::lround(r.x()) << ", y " << std::lround(r.y()) << ", "
      << std::lround(r.width()) << " x " << std::lround(r.height()) << "]";
  return out.str();
}

// Whether the item or an ancestor carries one of `names`; a name ending in "*" is a prefix.
bool namedInChain(const QQuickItem* item, const std::set<QString>& names) {
  for (; item != nullptr; item = item->parentItem()) {
    const QString own = item->objectName();
    if (own.isEmpty()) continue;
    for (const QString& name : names) {
      // "server*" matches "serverTitle"; "*" alone matches any named item, while unnamed items are
      // never matched.
      if (name.endsWith(u'*') ? own.startsWith(name.chopped(1)) : own == name) return true;
    }
  }
  return false;
}

// Strict: an item is not its own ancestor.
bool isAncestor(const QQuickItem* ancestor, const QQuickItem* item) {
  for (auto* p = item->parentItem(); p != nullptr; p = p->parentItem())
    if (p == ancestor) return true;
  return false;
}

Inspection::Inspection(QQuickWindow* window, const LayoutRules& rules)
    : window_(window), rules_(rules) {
  auto* root = window->contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  // The walk starts with full opacity, no clip, the window's rectangle as view, no layer and no
  // scroller.
  walk(root, 1.0, unbounded(), QRectF(0, 0, window->width(), window->height()), nullptr, nullptr);
  // The topmost open popup is what the member works with; else the window's content.
  for (const auto& node : nodes_)
    if (node.item == node.layer && is(node.item, "QQuickPopupItem")) layer_ = node.layer;
}

std::vector<std::string> Inspection::run() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    // Nodes outside the chosen layer are not checked.
    if (node.layer != layer_) continue;
    if (isText(node.item)) checkText(i);
    if (is(node.item, "QQuickFlickable")) checkScrollBar(node);
    checkReach(node);
    checkNonText(i);
  }
  checkOverlaps();
  checkSplitWords();
  checkFocus();
  return findings_;
}

void Inspection::walk(QQuickItem* item, double opacity, QRectF clip, QRectF view, QQuickItem* layer,
                      QQuickItem* scroller) {
  if (!item->isVisible()) return;
  opacity *= item->opacity();
  // Hidden or nearly transparent items are not recorded, and neither are their children.
  if (opacity < 0.01) return;
  // A direct child of the overlay starts a layer that all its descendants inherit.
  if (item->parentItem() != nullptr && is(item->parentItem(), "QQuickOverlay")) layer = item;
  const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  auto children = item->childItems();
  // A stable sort by z keeps equal-z children in their own order, so nodes_ follows paint order:
  // negative-z children, then the item, then the rest.
  std::stable_sort(children.begin(), children.end(),
                   [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
  QRectF inner = clip;
  // The view narrows at every clipping item, Flickables included, while the clip is reset to
  // unbounded inside a Flickable.
  QRectF innerView = item->clip() ? view.intersected(scene) : view;
  QQuickItem* innerScroller = scroller;
  if (is(item, "QQuickFlickable")) {
    // What lies beyond its edges is scrolled to, not cut off: the reach check covers it.
    innerScroller = item;
    inner = unbounded();
  } else if (item->clip()) {
    inner = clip.intersected(scene);
  }
  for (auto* child : children)
    if (child->z() < 0) walk(child, opacity, inner, innerView, layer, innerScroller);
  // Each node keeps the clip and view it inherited, not the ones it passes to its children.
  nodes_.push_back({item, scene, clip, view, opacity, layer, scroller});
  for (auto* child : children)
    if (child->z() >= 0) walk(child, opacity, inner, innerView, layer, innerScroller);
}

void Inspection::fail(const QQuickItem* item, const std::string& what) {
  findings_.push_back(describe(item) + ": " + what);
}

}  // namespace tesk::testing::layout

namespace tesk::testing {

double contrastRatio(unsigned rgb1, unsigned rgb2) {
  // QColor from an unsigned value reads 0xRRGGBB as an opaque colour.
  return layout::ratio(QColor(rgb1), QColor(rgb2));
}

std::vector<std::string> inspectLayout(QQuickWindow* window, const LayoutRules& rules) {
  return layout::Inspection(window, rules).run();
}

}  // namespace tesk::testing
