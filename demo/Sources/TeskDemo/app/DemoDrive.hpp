// Drives the demo app's real window through a member's session on the demo, step by step, for
// the no-display run of scripts/run.
#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TeskDemo/app/DemoPing.hpp"

class QQuickItem;
class QQuickWindow;

namespace tesk::demo {

// The steps: the login screen shows; log in with the demo account; connect; a ping from this
// (the client's) network namespace crosses the tunnel while the traffic tiles show figures;
// disconnect; log out. Each is clicked and typed as a user would, waited for within its bound,
// printed with its time on standard output and photographed into `screenshots`. It never
// blocks the event loop: a timer advances it. After the first step that does not hold it still
// disconnects and logs out, then calls `finished` with 1; with 0 when every step held.
class DemoDrive {
 public:
  struct Settings {
    std::string username;
    std::string password;
    QString screenshots;  // an existing folder
    QString pingTarget;   // an address behind the tunnel
  };

  DemoDrive(QQuickWindow* window, Settings settings, std::function<void(int)> finished);
  void start();

 private:
  enum class Progress { pending, held, failed };
  // One thing to do and wait for: `act` until it is done (pending: not ready yet), then
  // `done` until it holds; both within `seconds`.
  struct Action {
    std::function<Progress()> act;
    std::function<Progress()> done;
    int seconds = 10;
  };
  struct Step {
    QString title;
    QString shot;
    std::vector<Action> actions;
    bool cleanup = false;  // runs even after a failed step
  };

  void tick();
  void finishStep(bool held);
  QQuickItem* find(const QString& name) const;
  bool shown(const QString& name) const;
  Action click(const QString& name, std::function<Progress()> done = {}, int seconds = 10);
  Action type(const QString& field, const std::string& text);
  QString connectionState() const;
  QString textOf(const QString& name) const;
  void sampleTiles();
  void print(const QString& line) const;

  QQuickWindow* window_;
  Settings settings_;
  std::function<void(int)> finished_;
  std::vector<Step> steps_;
  QTimer timer_;
  QElapsedTimer clock_;
  QElapsedTimer stepClock_;
  QElapsedTimer actionClock_;
  std::size_t step_ = 0;
  std::size_t action_ = 0;
  bool acted_ = false;
  bool failed_ = false;
  bool signedIn_ = false;
  int shots_ = 0;
  qint64 shownSince_ = -1;
  std::unique_ptr<DemoPing> ping_;
  double highestDownload_ = 0;
  double highestUpload_ = 0;
};

}  // namespace tesk::demo
