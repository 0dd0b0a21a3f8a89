// What the inspection makes of where items lie: out of reach, overflowing without a scroll bar,
// or on top of each other.

#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <sstream>

#include "LayoutInspection.hpp"

namespace tesk::testing::layout {

// Outside the window, beyond what its scroll area can bring into view, or out of the button or
// card it belongs to.
void Inspection::checkReach(const Node& node) {
  // Only text, controls and drawn shapes are judged. Blank text shows nothing, and an empty scene
  // box has no place to judge.
  if (!isText(node.item) && !is(node.item, "QQuickControl") && !isDrawing(node.item)) return;
  if (isText(node.item) && node.item->property("text").toString().trimmed().isEmpty()) return;
  if (node.scene.isEmpty()) return;
  std::ostringstream out;
  // Only the nearest control ancestor is checked, because the loop breaks after it. A Flickable or
  // ScrollView met first ends the search, since scrolled items are judged against their scroll
  // content below instead.
  for (auto* parent = node.item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
    if (is(parent, "QQuickFlickable") || is(parent, "QQuickScrollView")) break;
    if (!is(parent, "QQuickControl")) continue;
    const QRectF own = parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height()));
    // One pixel of slack on each side: in a control spanning 0 to 100, a piece from -1 to 101
    // passes and one reaching 101.5 fails.
    if (!own.adjusted(-1, -1, 1, 1).contains(seen(node))) {
      out << "runs out of " << describe(parent) << ": " << numbers(seen(node)) << " in "
          << numbers(own);
      fail(node.item, out.str());
      out.str({});
    }
    break;
  }
  if (node.scroller != nullptr) {
    auto* content = node.scroller->property("contentItem").value<QQuickItem*>();
    if (content == nullptr) return;
    // Text is measured by its text box rather than its whole item, mapped into the scroll
    // content's own coordinates.
    const QRectF local = node.item->mapRectToItem(
        content, isText(node.item) ? textBox(node.item)
                                   : QRectF(0, 0, node.item->width(), node.item->height()));
    // The reachable extent is the larger of content size and view size. With contentHeight 300 in
    // a 500 px view, 500 counts, so a bottom at 501 passes and one at 502 fails.
    const double height =
        std::max(node.scroller->property("contentHeight").toDouble(), node.scroller->height());
    const double width =
        std::max(node.scroller->property("contentWidth").toDouble(), node.scroller->width());
    if (local.top() < -1 || local.left() < -1 || local.bottom() > height + 1 ||
        local.right() > width + 1) {
      out << "cannot be scrolled to: " << numbers(local) << " in a scroll content of "
          << std::lround(width) << " x " << std::lround(height);
      fail(node.item, out.str());
    }
    return;
  }
  // Without a scrolling ancestor, the window itself is the limit.
  const QRectF window(0, 0, window_->width(), window_->height());
  if (!window.adjusted(-1, -1, 1, 1).contains(seen(node))) {
    out << "lies outside the window " << numbers(seen(node));
    fail(node.item, out.str());
  }
}

// A scroll area whose content is taller than itself shows a scroll bar.
void Inspection::checkScrollBar(const Node& node) {
  // One pixel of slack: content 401 px high in a 400 px view needs no bar.
  const double content = node.item->property("contentHeight").toDouble();
  if (content <= node.item->height() + 1) return;
  // When the Flickable sits inside a ScrollView, the bars are looked for among the ScrollView's
  // children.
  QQuickItem* owner =
      node.item->parentItem() != nullptr && is(node.item->parentItem(), "QQuickScrollView")
          ? node.item->parentItem()
          : node.item;
  for (auto* child : owner->childItems()) {
    if (!is(child, "QQuickScrollBar") || child->property("orientation").toInt() != Qt::Vertical)
      continue;
    auto* handle = child->property("contentItem").value<QQuickItem*>();
    // A bar counts only if it and its handle are visible and the handle's opacity is above 0.1, so
    // a handle that has faded away does not count.
    if (child->isVisible() && handle != nullptr && handle->isVisible() && handle->opacity() > 0.1)
      return;
  }
  std::ostringstream out;
  out << "content " << std::lround(content) << " px high in a view of "
      << std::lround(node.item->height()) << " px, and no scroll bar shows there is more";
  fail(node.item, out.str());
}

// Rule names match anywhere in an item's ancestor chain, and each pair matches in either order. A
// second name of '*' lets an item under the first name overlap anything.
bool Inspection::mayOverlap(const QQuickItem* a, const QQuickItem* b) const {
  for (const auto& [first, second] : rules_.mayOverlap) {
    if (second == u'*' && (namedInChain(a, {first}) || namedInChain(b, {first}))) return true;
    if (namedInChain(a, {first}) && namedInChain(b, {second})) return true;
    if (namedInChain(a, {second}) && namedInChain(b, {first})) return true;
  }
  return false;
}

// Two things a member reads or presses drawn on top of each other.
void Inspection::checkOverlaps() {
  // Pieces come from the current layer, leaving out the layer item itself. They are nonblank text,
  // controls other than scroll views, and drawn shapes. Scroll bars with faded handles, empty
  // boxes and anything under a backdrop name are skipped.
  std::vector<const Node*> pieces;
  for (const auto& node : nodes_) {
    if (node.layer != layer_ || node.item == layer_) continue;
    const bool text =
        isText(node.item) && !node.item->property("text").toString().trimmed().isEmpty();
    const bool control = is(node.item, "QQuickControl") && !is(node.item, "QQuickScrollView");
    const bool shape = isDrawing(node.item);
    if (!text && !control && !shape) continue;
    if (is(node.item, "QQuickScrollBar")) {
      auto* handle = node.item->property("contentItem").value<QQuickItem*>();
      if (handle == nullptr || handle->opacity() < 0.1) continue;
    }
    if (node.scene.isEmpty() || namedInChain(node.item, rules_.backdrops)) continue;
    pieces.push_back(&node);
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    for (std::size_t j = i + 1; j < pieces.size(); ++j) {
      const Node& a = *pieces[i];
      const Node& b = *pieces[j];
      // An item drawn within its own ancestor is expected, so nested pairs are never reported.
      if (isAncestor(a.item, b.item) || isAncestor(b.item, a.item)) continue;
      // Each piece is cut to what shows of it now. The shared part must exceed 1 px both ways, and
      // each pair is reported once, on the earlier piece in paint order.
      const QRectF common = seen(a).intersected(a.view).intersected(seen(b).intersected(b.view));
      if (common.width() <= 1 || common.height() <= 1 || mayOverlap(a.item, b.item)) continue;
      std::ostringstream out;
      out << "overlaps " << describe(b.item) << " by " << std::lround(common.width()) << " x "
          << std::lround(common.height()) << " at " << numbers(common);
      fail(a.item, out.str());
    }
  }
}

}  // namespace tesk::testing::layout
