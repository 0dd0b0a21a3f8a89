#pragma once
// A list of rows that is replaced only when its content changed, so delegates survive
// unrelated changes (and the row being clicked is not destroyed under its own handler).

#include <QList>
#include <QQmlListProperty>
#include <memory>
#include <vector>

#include "TeskMac/app/MacRow.hpp"

namespace tesk {

class MacRowList {
 public:
  // Takes `rows` when they differ from the current ones; returns whether it did. Replaced rows
  // are deleted later, from the event loop.
  bool update(std::vector<MacRow*> rows) {
    bool same = rows.size() == static_cast<std::size_t>(rows_.size());
    for (std::size_t i = 0; same && i < rows.size(); ++i) same = rows[i]->sameAs(*rows_[i]);
    if (same) {
      for (auto* row : rows) delete row;
      return false;
    }
    for (auto* row : rows_) row->deleteLater();
    rows_.clear();
    for (auto* row : rows) rows_.append(row);
    return true;
  }
  const QList<MacRow*>& rows() const { return rows_; }
  // The rows for QML, read-only.
  QQmlListProperty<MacRow> property(QObject* owner) { return {owner, &rows_}; }
  // The owner goes after the window's QML, so nothing refers to the rows any more.
  ~MacRowList() { qDeleteAll(rows_); }

 private:
  QList<MacRow*> rows_;
};

}  // namespace tesk
