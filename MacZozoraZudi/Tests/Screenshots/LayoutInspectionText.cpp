// What the inspection makes of text: clipped, cut, elided where it must show whole, too small or
// too faint, and one word set as two texts.

#include <QColor>
#include <QFont>
#include <QFontMetricsF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <sstream>

#include "LayoutInspection.hpp"

namespace tesk::testing::layout {

// Text inputs take their whole box; any other text places its content size inside the room its
// paddings leave, by alignment. For example, a width of 100 with paddings 10 and 10, contentWidth
// 50 and centred text gives room 80 and x = 10 + 15 = 25. Content wider than the room gives a
// negative offset for right or centred text, so the box can reach past the paddings.
QRectF Inspection::textBox(const QQuickItem* item) {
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
QRectF Inspection::seen(const Node& node) {
  if (!isText(node.item)) return node.scene;
  return node.item->mapRectToScene(textBox(node.item));
}

// Uses the pixel size when one is set, else converts points at 96 per inch: 12 pt gives 16 px.
double Inspection::pixelSize(const QFont& font) {
  return font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
}

void Inspection::checkText(std::size_t index) {
  const Node& node = nodes_[index];
  QQuickItem* item = node.item;
  const QString text = item->property("text").toString();
  // Blank or whitespace-only text has nothing drawn to judge, so every check is skipped.
  if (text.trimmed().isEmpty()) return;
  const QRectF local = textBox(item);
  const double roomX = item->width() - item->property("leftPadding").toDouble() -
                       item->property("rightPadding").toDouble();
  const double roomY = item->height() - item->property("topPadding").toDouble() -
                       item->property("bottomPadding").toDouble();
  std::ostringstream out;

  // A truncated text passes only if it elides and the item or an ancestor is named in mayElide; a
  // cut without an ellipsis is always reported.
  if (item->property("truncated").toBool()) {
    // Text inputs are left out of the size check because textBox returns their whole box, which
    // would exceed the padded room whenever the paddings add up to more than 1 px.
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
    // Clearing the stream lets each later finding start from an empty message.
    out.str({});
  }

  const QRectF painted = seen(node);
  // The clip is widened by 1 px on each side so rounding raises nothing; under a Flickable the
  // clip is unbounded, so text beyond a scroll area's edge is not counted as clipped.
  if (!node.clip.adjusted(-1, -1, 1, 1).contains(painted)) {
    out << "clipped: drawn at " << numbers(painted) << ", visible only within "
        << numbers(node.clip);
    fail(item, out.str());
    out.str({});
  }

  const QFont font = item->property("font").value<QFont>();
  const bool wraps = item->property("wrapMode").toInt() != 0;
  const bool fitted = item->property("fontSizeMode").toInt() != 0;
  // Only wrapping text on more than one line, not fitted by fontSizeMode, is checked; any word
  // wider than the room (plus 0.5 px) must have been broken mid-word. Only the first such word is
  // reported.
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
  // Large text needs 3:1, small text 4.5:1; 18.66 px counts as large only when bold.
  const bool large = size >= 24 || (size >= 18.66 && font.weight() >= QFont::Bold);
  const double needed = large ? 3.0 : 4.5;
  const QRectF visible = painted.intersected(node.view);
  // The background is sampled at the centre of the visible part; text scrolled fully out of view
  // is sampled at its painted centre, so text below the fold is judged too.
  const QColor back = behind(index, visible.isEmpty() ? painted.center() : visible.center(), node);
  std::vector<QColor> colours{item->property("color").value<QColor>()};
  // Rich text names its own colours.
  static const QRegularExpression named(QStringLiteral("color=[\"']?(#[0-9a-fA-F]{6}|[a-z]+)"));
  // Each color= attribute in rich text adds a colour, hex or a lower-case name; names QColor does
  // not know are skipped below.
  for (auto match = named.globalMatch(text); match.hasNext();)
    colours.emplace_back(match.next().captured(1));
  for (const QColor& colour : colours) {
    if (!colour.isValid()) continue;
    // The colour is blended over the background with the node's combined opacity before the ratio,
    // so faded text fails as it is seen.
    const double r = ratio(over(colour, node.opacity, back), back);
    if (r < needed) {
      out << "text contrast " << std::round(r * 100) / 100 << ":1, needs " << needed << ":1 ("
          << colour.name(QColor::HexArgb).toStdString() << " at opacity " << node.opacity << " on "
          << back.name().toStdString() << ", " << size << " px)";
      fail(item, out.str());
      out.str({});
    }
  }
}

// One word set as two texts side by side ("테스" + "크"): the pieces stand apart as two texts
// do, not as the letters of one word.
void Inspection::checkSplitWords() {
  // Only texts in the inspected layer whose parent is a Row or RowLayout are compared, each with
  // its next sibling in child order.
  for (const auto& node : nodes_) {
    if (node.layer != layer_ || !isText(node.item)) continue;
    auto* parent = node.item->parentItem();
    if (parent == nullptr || !(is(parent, "QQuickRow") || is(parent, "QQuickRowLayout"))) continue;
    const auto siblings = parent->childItems();
    const auto at = siblings.indexOf(node.item);
    if (at + 1 >= siblings.size()) continue;
    auto* next = siblings[at + 1];
    if (!isText(next) || !next->isVisible()) continue;
    // Set side by side with no space between, as the letters of one word would be.
    const double gap = next->x() - (node.item->x() + node.item->width());
    // A gap of more than 1 px counts as two separate texts.
    if (gap > 1) continue;
    static const QRegularExpression tags(QStringLiteral("<[^>]*>"));
    // Tags are stripped so that rich text is judged by its letters, not its markup.
    const QString left = node.item->property("text").toString().remove(tags);
    const QString right = next->property("text").toString().remove(tags);
    // Both joining ends must be letters; punctuation or a digit at the seam raises nothing.
    if (left.isEmpty() || right.isEmpty() || !left.back().isLetter() || !right.front().isLetter())
      continue;
    fail(node.item, "one word split over two texts: \"" + left.toStdString() + "\" + \"" +
                        right.toStdString() + "\" set apart as separate labels");
  }
}

}  // namespace tesk::testing::layout
