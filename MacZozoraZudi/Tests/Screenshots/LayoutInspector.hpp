#pragma once
// Walks a window's item tree as it is laid out and reports what a member would see as broken:
// clipped, cut or word-split text, items on top of each other, items no one can scroll to,
// overflowing content without a scroll bar, text or controls too faint to make out, and
// controls that take the keyboard focus out of sight or without showing it.

#include <QString>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QQuickWindow;

namespace tesk::testing {

struct LayoutRules {
  // Items (by objectName, on the item or an ancestor) whose text may end in an ellipsis.
  std::set<QString> mayElide;
  // Pairs of items (by objectName, on the item or an ancestor) that are meant to lie on one
  // another, such as a ring drawn around a button; "*" as the second name stands for anything.
  // A name ending in "*" is a prefix.
  std::vector<std::pair<QString, QString>> mayOverlap;
  // Items drawn behind the others by design (a backdrop picture).
  std::set<QString> backdrops;
};

// Contrast ratio of two opaque sRGB colours (1 to 21).
double contrastRatio(unsigned rgb1, unsigned rgb2);

// One line per fault, naming the item and its numbers; empty when the window looks right.
// Only the topmost layer is inspected: the open popup when there is one, else the content.
// The focus check gives each control the focus as Tab would, expects its scroll area to bring it
// into view, pictures it, and puts the focus and the scroll positions back; the window must be
// shown.
std::vector<std::string> inspectLayout(QQuickWindow* window, const LayoutRules& rules);

}  // namespace tesk::testing
