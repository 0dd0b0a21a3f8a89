#include "LayoutInspector.hpp"

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <sstream>

namespace tesk::testing {
namespace {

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

bool is(const QQuickItem* item, const char* type) {
  return item->inherits(type);
}

// A line drawing: a shape, or an icon pictured from path data in its own colour.
bool isDrawing(const QQuickItem* item) {
  return is(item, "QQuickShape") ||
         (item->property("path").isValid() && item->property("color").isValid());
}

bool isText(const QQuickItem* item) {
  return is(item, "QQuickText") || is(item, "QQuickTextEdit") || is(item, "QQuickTextInput");
}

double luminance(const QColor& c) {
  const auto channel = [](double v) {
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double ratio(const QColor& a, const QColor& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` with its alpha (times `opacity`) drawn over the opaque `bottom`.
QColor over(const QColor& top, double opacity, const QColor& bottom) {
  const double a = std::clamp(top.alphaF() * opacity, 0.0, 1.0);
  return QColor::fromRgbF(static_cast<float>(a * top.redF() + (1 - a) * bottom.redF()),
                          static_cast<float>(a * top.greenF() + (1 - a) * bottom.greenF()),
                          static_cast<float>(a * top.blueF() + (1 - a) * bottom.blueF()));
}

std::string describe(const QQuickItem* item) {
  std::ostringstream out;
  const QString text = item->property("text").toString();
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
      if (name.endsWith(u'*') ? own.startsWith(name.chopped(1)) : own == name) return true;
    }
  }
  return false;
}

bool isAncestor(const QQuickItem* ancestor, const QQuickItem* item) {
  for (auto* p = item->parentItem(); p != nullptr; p = p->parentItem())
    if (p == ancestor) return true;
  return false;
}

class Inspection {
 public:
  Inspection(QQuickWindow* window, const LayoutRules& rules) : window_(window), rules_(rules) {
    auto* root = window->contentItem();
    while (root->parentItem() != nullptr) root = root->parentItem();
    walk(root, 1.0, unbounded(), QRectF(0, 0, window->width(), window->height()), nullptr, nullptr);
    // The topmost open popup is what the member works with; else the window's content.
    for (const auto& node : nodes_)
      if (node.item == node.layer && is(node.item, "QQuickPopupItem")) layer_ = node.layer;
  }

  std::vector<std::string> run() {
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
      const Node& node = nodes_[i];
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

 private:
  static QRectF unbounded() { return QRectF(-1e6, -1e6, 2e6, 2e6); }

  void walk(QQuickItem* item, double opacity, QRectF clip, QRectF view, QQuickItem* layer,
            QQuickItem* scroller) {
    if (!item->isVisible()) return;
    opacity *= item->opacity();
    if (opacity < 0.01) return;
    if (item->parentItem() != nullptr && is(item->parentItem(), "QQuickOverlay")) layer = item;
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    auto children = item->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    QRectF inner = clip;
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
    nodes_.push_back({item, scene, clip, view, opacity, layer, scroller});
    for (auto* child : children)
      if (child->z() >= 0) walk(child, opacity, inner, innerView, layer, innerScroller);
  }

  void fail(const QQuickItem* item, const std::string& what) {
    findings_.push_back(describe(item) + ": " + what);
  }

  // The colour a fill of this node paints, or an invalid colour when it paints none.
  static QColor fillOf(const Node& node) {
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
  static QRectF paintedArea(const Node& node) {
    QRectF local(0, 0, node.item->width(), node.item->height());
    const QVariant top = node.item->property("topPadding");
    if (top.isValid()) {
      local.adjust(node.item->property("leftPadding").toDouble(), top.toDouble(),
                   -node.item->property("rightPadding").toDouble(),
                   -node.item->property("bottomPadding").toDouble());
    }
    return node.item->mapRectToScene(local);
  }
  // The part of it that shows now.
  static QRectF paintedBox(const Node& node) { return paintedArea(node).intersected(node.view); }

  // What has been painted at `point` before node `index`, the window's colour at the bottom, for
  // the piece `of`. What scrolls with that piece is taken where it lies in the scroll content,
  // so a piece scrolled out of view is judged on what is drawn behind it once scrolled to; what
  // stays put is taken at the nearest place within the view.
  QColor behind(std::size_t index, QPointF point, const Node& of) const {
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

  static QRectF textBox(const QQuickItem* item) {
    if (is(item, "QQuickTextInput")) return QRectF(0, 0, item->width(), item->height());
    const double left = item->property("leftPadding").toDouble();
    const double right = item->property("rightPadding").toDouble();
    const double top = item->property("topPadding").toDouble();
    const double bottom = item->property("bottomPadding").toDouble();
    const double width = item->property("contentWidth").toDouble();
    const double height = item->property("contentHeight").toDouble();
    const double roomX = item->width() - left - right;
    const double roomY = item->height() - top - bottom;
    const int h = item->property("effectiveHorizontalAlignment").toInt();
    const int v = item->property("verticalAlignment").toInt();
    const double x = left + (h == Qt::AlignRight     ? roomX - width
                             : h == Qt::AlignHCenter ? (roomX - width) / 2
                                                     : 0);
    const double y = top + (v == Qt::AlignBottom    ? roomY - height
                            : v == Qt::AlignVCenter ? (roomY - height) / 2
                                                    : 0);
    return QRectF(x, y, width, height);
  }

  // Where a member sees the item: a text's painted lines, else its box.
  static QRectF seen(const Node& node) {
    if (!isText(node.item)) return node.scene;
    return node.item->mapRectToScene(textBox(node.item));
  }

  static double pixelSize(const QFont& font) {
    return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
  }

  void checkText(std::size_t index) {
    const Node& node = nodes_[index];
    QQuickItem* item = node.item;
    const QString text = item->property("text").toString();
    if (text.trimmed().isEmpty()) return;
    const QRectF local = textBox(item);
    const double roomX = item->width() - item->property("leftPadding").toDouble() -
                         item->property("rightPadding").toDouble();
    const double roomY = item->height() - item->property("topPadding").toDouble() -
                         item->property("bottomPadding").toDouble();
    std::ostringstream out;

    if (item->property("truncated").toBool()) {
      const bool elides = item->property("elide").toInt() != Qt::ElideNone;
      if (!elides || !namedInChain(item, rules_.mayElide))
        fail(item, std::string(elides ? "elided" : "cut off") + " where it must show whole, " +
                       numbers(node.scene));
    } else if (!is(item, "QQuickTextInput") &&
               (local.width() > roomX + 1 || local.height() > roomY + 1)) {
      out << "text needs " << std::lround(local.width()) << " x " << std::lround(local.height())
          << " but its box gives " << std::lround(roomX) << " x " << std::lround(roomY) << " "
          << numbers(node.scene);
      fail(item, out.str());
      out.str({});
    }

    const QRectF painted = seen(node);
    if (!node.clip.adjusted(-1, -1, 1, 1).contains(painted)) {
      out << "clipped: drawn at " << numbers(painted) << ", visible only within "
          << numbers(node.clip);
      fail(item, out.str());
      out.str({});
    }

    const QFont font = item->property("font").value<QFont>();
    const bool wraps = item->property("wrapMode").toInt() != 0;
    const bool fitted = item->property("fontSizeMode").toInt() != 0;
    if (wraps && !fitted && item->property("lineCount").toInt() > 1) {
      const QFontMetricsF metrics(font);
      for (const QString& word :
           text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
        const double width = metrics.horizontalAdvance(word);
        if (width > roomX + 0.5) {
          out << "wraps inside the word \"" << word.left(40).toStdString() << "\" ("
              << std::lround(width) << " px wide in a box of " << std::lround(roomX) << " px)";
          fail(item, out.str());
          out.str({});
          break;
        }
      }
    }

    // Inactive controls need no contrast; colour emoji draw in their own colours.
    if (!item->isEnabled() || font.family().contains(QStringLiteral("Emoji"))) return;
    const double size = pixelSize(font);
    const bool large = size >= 24 || (size >= 18.66 && font.weight() >= QFont::Bold);
    const double needed = large ? 3.0 : 4.5;
    const QRectF visible = painted.intersected(node.view);
    const QColor back =
        behind(index, visible.isEmpty() ? painted.center() : visible.center(), node);
    std::vector<QColor> colours{item->property("color").value<QColor>()};
    // Rich text names its own colours.
    static const QRegularExpression named(QStringLiteral("color=[\"']?(#[0-9a-fA-F]{6}|[a-z]+)"));
    for (auto match = named.globalMatch(text); match.hasNext();)
      colours.emplace_back(match.next().captured(1));
    for (const QColor& colour : colours) {
      if (!colour.isValid()) continue;
      const double r = ratio(over(colour, node.opacity, back), back);
      if (r < needed) {
        out << "text contrast " << std::round(r * 100) / 100 << ":1, needs " << needed << ":1 ("
            << colour.name(QColor::HexArgb).toStdString() << " at opacity " << node.opacity
            << " on " << back.name().toStdString() << ", " << size << " px)";
        fail(item, out.str());
        out.str({});
      }
    }
  }

  // Outside the window, beyond what its scroll area can bring into view, or out of the button or
  // card it belongs to.
  void checkReach(const Node& node) {
    if (!isText(node.item) && !is(node.item, "QQuickControl") && !isDrawing(node.item)) return;
    if (isText(node.item) && node.item->property("text").toString().trimmed().isEmpty()) return;
    if (node.scene.isEmpty()) return;
    std::ostringstream out;
    for (auto* parent = node.item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
      if (is(parent, "QQuickFlickable") || is(parent, "QQuickScrollView")) break;
      if (!is(parent, "QQuickControl")) continue;
      const QRectF own = parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height()));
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
      const QRectF local = node.item->mapRectToItem(
          content, isText(node.item) ? textBox(node.item)
                                     : QRectF(0, 0, node.item->width(), node.item->height()));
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
    const QRectF window(0, 0, window_->width(), window_->height());
    if (!window.adjusted(-1, -1, 1, 1).contains(seen(node))) {
      out << "lies outside the window " << numbers(seen(node));
      fail(node.item, out.str());
    }
  }

  // A scroll area whose content is taller than itself shows a scroll bar.
  void checkScrollBar(const Node& node) {
    const double content = node.item->property("contentHeight").toDouble();
    if (content <= node.item->height() + 1) return;
    QQuickItem* owner =
        node.item->parentItem() != nullptr && is(node.item->parentItem(), "QQuickScrollView")
            ? node.item->parentItem()
            : node.item;
    for (auto* child : owner->childItems()) {
      if (!is(child, "QQuickScrollBar") || child->property("orientation").toInt() != Qt::Vertical)
        continue;
      auto* handle = child->property("contentItem").value<QQuickItem*>();
      if (child->isVisible() && handle != nullptr && handle->isVisible() && handle->opacity() > 0.1)
        return;
    }
    std::ostringstream out;
    out << "content " << std::lround(content) << " px high in a view of "
        << std::lround(node.item->height()) << " px, and no scroll bar shows there is more";
    fail(node.item, out.str());
  }

  std::size_t indexOf(const QQuickItem* item) const {
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].item == item) return i;
    return nodes_.size();
  }

  // Best contrast of a painted piece (fill or border) against what lies behind it, taken at its
  // centre and just inside its four edges (the worst of the five places counts).
  double pieceContrast(std::size_t index, const QColor& colour, double lineWidth) const {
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

  double rectangleContrast(std::size_t index) const {
    const auto* item = nodes_[index].item;
    auto* border = item->property("border").value<QObject*>();
    const QColor line = border != nullptr ? border->property("color").value<QColor>() : QColor();
    const double width = border != nullptr ? border->property("width").toDouble() : 0;
    return pieceContrast(index, line, width);
  }

  // The stroke of a drawn shape: its own colour property, else its first path's stroke.
  static QColor strokeOf(const QQuickItem* shape) {
    const QColor own = shape->property("color").value<QColor>();
    if (own.isValid()) return own;
    for (auto* child : shape->children()) {
      const QColor stroke = child->property("strokeColor").value<QColor>();
      if (stroke.isValid()) return stroke;
    }
    return {};
  }

  void reportNonText(const QQuickItem* item, const char* what, double r) {
    std::ostringstream out;
    out << what << " contrast " << std::round(r * 100) / 100 << ":1 against what lies behind it, "
        << "needs 3:1 "
        << numbers(item->mapRectToScene(QRectF(0, 0, item->width(), item->height())));
    fail(item, out.str());
  }

  // Indicators (a switch's track and knob, a busy indicator, a scroll bar's handle) and the
  // controls that a member must be able to make out without their text.
  void checkNonText(std::size_t index) {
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

  bool mayOverlap(const QQuickItem* a, const QQuickItem* b) const {
    for (const auto& [first, second] : rules_.mayOverlap) {
      if (second == u'*' && (namedInChain(a, {first}) || namedInChain(b, {first}))) return true;
      if (namedInChain(a, {first}) && namedInChain(b, {second})) return true;
      if (namedInChain(a, {second}) && namedInChain(b, {first})) return true;
    }
    return false;
  }

  // One word set as two texts side by side ("테스" + "크"): the pieces stand apart as two texts
  // do, not as the letters of one word.
  void checkSplitWords() {
    for (const auto& node : nodes_) {
      if (node.layer != layer_ || !isText(node.item)) continue;
      auto* parent = node.item->parentItem();
      if (parent == nullptr || !(is(parent, "QQuickRow") || is(parent, "QQuickRowLayout")))
        continue;
      const auto siblings = parent->childItems();
      const auto at = siblings.indexOf(node.item);
      if (at + 1 >= siblings.size()) continue;
      auto* next = siblings[at + 1];
      if (!isText(next) || !next->isVisible()) continue;
      // Set side by side with no space between, as the letters of one word would be.
      const double gap = next->x() - (node.item->x() + node.item->width());
      if (gap > 1) continue;
      static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
      const QString left = node.item->property("text").toString().remove(tags);
      const QString right = next->property("text").toString().remove(tags);
      if (left.isEmpty() || right.isEmpty() || !left.back().isLetter() || !right.front().isLetter())
        continue;
      fail(node.item, "one word split over two texts: \"" + left.toStdString() + "\" + \"" +
                          right.toStdString() + "\" set apart as separate labels");
    }
  }

  // Two things a member reads or presses drawn on top of each other.
  void checkOverlaps() {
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
        if (isAncestor(a.item, b.item) || isAncestor(b.item, a.item)) continue;
        const QRectF common = seen(a).intersected(a.view).intersected(seen(b).intersected(b.view));
        if (common.width() <= 1 || common.height() <= 1 || mayOverlap(a.item, b.item)) continue;
        std::ostringstream out;
        out << "overlaps " << describe(b.item) << " by " << std::lround(common.width()) << " x "
            << std::lround(common.height()) << " at " << numbers(common);
        fail(a.item, out.str());
      }
    }
  }

  // What of `item` a member can see: the window, less what its scroll areas hide.
  QRectF visibleArea(const QQuickItem* item) const {
    QRectF area(0, 0, window_->width(), window_->height());
    for (auto* parent = item->parentItem(); parent != nullptr; parent = parent->parentItem()) {
      if (is(parent, "QQuickFlickable") || parent->clip())
        area = area.intersected(
            parent->mapRectToScene(QRectF(0, 0, parent->width(), parent->height())));
    }
    return area;
  }

  // Every control that takes focus from the keyboard, once it has the focus, lies wholly in view
  // (its scroll area brings it there), clear of the tab bar, and shows that it has the focus: the
  // pixels on and around it that change by a contrast of 3:1 or more add up to at least a
  // one-pixel line all round it. Each control is pictured without and then with the focus, with
  // no events between the two, so nothing else moves meanwhile. The scroll positions are put back.
  void checkFocus() {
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

  void judgeReach(const QQuickItem* item, const QQuickItem* tabBar) {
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
        out << "focused under the tab bar: " << numbers(box) << " meets the bar at "
            << numbers(bar);
        fail(item, out.str());
      }
    }
  }

  void judgeFocus(const QQuickItem* item, const QImage& without, const QImage& with) {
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

  QQuickWindow* window_;
  const LayoutRules& rules_;
  std::vector<Node> nodes_;
  QQuickItem* layer_ = nullptr;
  std::vector<std::string> findings_;
};

}  // namespace

double contrastRatio(unsigned rgb1, unsigned rgb2) {
  return ratio(QColor(rgb1), QColor(rgb2));
}

std::vector<std::string> inspectLayout(QQuickWindow* window, const LayoutRules& rules) {
  return Inspection(window, rules).run();
}

}  // namespace tesk::testing
