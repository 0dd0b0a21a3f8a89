/*
 * Runs a fixed list of steps against the live QML window, each a sequence of actions whose act is
 * polled until it performs its input and whose done is polled until it holds. A 50 ms QTimer calls
 * tick, which advances one action at a time and measures it with actionClock_. finishStep stops
 * the timer, grabs a screenshot 300 ms later, prints the outcome and either starts the next step
 * or calls finished. Items are found by objectName anywhere under the window's root item, and
 * clicks and keys are synthesised with QTest.
 */
#include "TeskDemo/app/DemoDrive.hpp"

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cstdio>
#include <utility>

namespace tesk::demo {

namespace {

// Depth-first and pre-order: a matching parent wins over its children, and the first match in
// child order is returned.
QQuickItem* search(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (auto* child : item->childItems()) {
    if (auto* found = search(child, name)) return found;
  }
  return nullptr;
}

constexpr int kTickMilliseconds = 50;
// An item must have been shown this long before it is clicked: layouts settle first.
constexpr qint64 kSettleMilliseconds = 200;

}  // namespace

DemoDrive::DemoDrive(QQuickWindow* window, Settings settings, std::function<void(int)> finished)
    : window_(window), settings_(std::move(settings)), finished_(std::move(finished)) {
  // These build done checks that return pending rather than failed, so such a step fails only when
  // its time bound runs out.
  const auto state = [this](const char* wanted) {
    return [this, wanted] {
      return connectionState() == QLatin1String(wanted) ? Progress::held : Progress::pending;
    };
  };
  const auto showing = [this](const char* name) {
    return [this, name] { return shown(QLatin1String(name)) ? Progress::held : Progress::pending; };
  };
  const auto nothing = [] { return Progress::held; };

  // Does nothing, then waits up to 60 s for the login screen.
  steps_.push_back({QStringLiteral("the login screen shows"),
                    QStringLiteral("login"),
                    {{nothing, showing("loginScreen"), 60}}});
  // Each field is clicked before typing; the submit click then waits up to 30 s for the home
  // screen.
  steps_.push_back({QStringLiteral("log in as the demo account"),
                    QStringLiteral("home"),
                    {type(QStringLiteral("loginUsername"), settings_.username),
                     type(QStringLiteral("loginPassword"), settings_.password),
                     click(QStringLiteral("loginSubmit"), showing("homeScreen"), 30)}});
  steps_.push_back({QStringLiteral("connect"),
                    QStringLiteral("connected"),
                    {click(QStringLiteral("connection-toggle"), state("connected"), 60)}});
  Action ping;
  ping.act = [this] {
    // 15 echoes of 1200 bytes; if the raw socket cannot open, the step fails at once instead of
    // waiting out its bound.
    ping_ = std::make_unique<DemoPing>(settings_.pingTarget.toStdString(), 15, 1200);
    return ping_->open() ? Progress::held : Progress::failed;
  };
  ping.done = [this] {
    sampleTiles();
    ping_->receive();
    // One request every 200 ms; then up to 2 s for the last replies.
    if (ping_->sent() < ping_->count()) {
      // actionClock_ counts from this action's first tick, on which act holds; the n-th request
      // leaves once n*200 ms have passed, e.g. with 3 sent the fourth goes at 600 ms.
      if (actionClock_.elapsed() >= ping_->sent() * 200) ping_->send();
      return Progress::pending;
    }
    // Waits for missing replies up to count*200+2000 ms, 5000 ms for 15, then judges with what
    // arrived.
    if (ping_->received() < ping_->count() &&
        actionClock_.elapsed() < ping_->count() * 200 + 2000) {
      return Progress::pending;
    }
    print(QStringLiteral(
              "  ping %1 from the client namespace: %2 of %3 echoes of 1200 bytes answered")
              .arg(settings_.pingTarget)
              .arg(ping_->received())
              .arg(ping_->sent()));
    print(QStringLiteral("  traffic tiles at most: download %1 Mbps, upload %2 Mbps")
              .arg(highestDownload_, 0, 'f', 2)
              .arg(highestUpload_, 0, 'f', 2));
    // Holds only when at least one echo came back and either tile showed a rate above zero.
    return ping_->received() > 0 && (highestDownload_ > 0 || highestUpload_ > 0) ? Progress::held
                                                                                 : Progress::failed;
  };
  ping.seconds = 30;
  steps_.push_back({QStringLiteral("ping through the tunnel; the traffic tiles show figures"),
                    QStringLiteral("traffic"),
                    {ping}});
  Action disconnect;
  disconnect.act = [this] {
    // Already idle counts as done, so clean-up does not press the toggle and start a connection.
    if (connectionState() == QLatin1String("idle")) return Progress::held;
    return click(QStringLiteral("connection-toggle")).act();
  };
  disconnect.done = state("idle");
  disconnect.seconds = 30;
  // The trailing true marks a clean-up step, which finishStep still runs after a failure.
  steps_.push_back(
      {QStringLiteral("disconnect"), QStringLiteral("disconnected"), {disconnect}, true});
  steps_.push_back({QStringLiteral("log out"),
                    QStringLiteral("logout"),
                    {click(QStringLiteral("tab-account")), click(QStringLiteral("accountLogout")),
                     click(QStringLiteral("logoutAlert-accept"), showing("loginScreen"), 30)},
                    true});
  timer_.setInterval(kTickMilliseconds);
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
}

void DemoDrive::start() {
  clock_.start();
  stepClock_.start();
  actionClock_.start();
  print(steps_.front().title + QStringLiteral(" ..."));
  timer_.start();
}

void DemoDrive::print(const QString& line) const {
  std::printf("[%6.1fs] %s\n", static_cast<double>(clock_.elapsed()) / 1000.0,
              line.toUtf8().constData());
  std::fflush(stdout);
}

QQuickItem* DemoDrive::find(const QString& name) const {
  // Popups live under the window's overlay, beside the content: search from the root item.
  QQuickItem* root = window_->contentItem();
  while (root->parentItem() != nullptr) root = root->parentItem();
  return search(root, name);
}

bool DemoDrive::shown(const QString& name) const {
  const QQuickItem* item = find(name);
  return item != nullptr && item->isVisible() && item->width() > 0 && item->height() > 0;
}

DemoDrive::Action DemoDrive::click(const QString& name, std::function<Progress()> done,
                                   int seconds) {
  Action action;
  action.act = [this, name] {
    QQuickItem* item = find(name);
    // Not shown or disabled restarts the settle window, so the item must stay visible and enabled
    // for kSettleMilliseconds.
    if (!shown(name) || !item->isEnabled()) {
      shownSince_ = -1;
      return Progress::pending;
    }
    // Example: first seen at 1000 ms, clicked on the first tick at or after 1200 ms.
    if (shownSince_ < 0) shownSince_ = actionClock_.elapsed();
    if (actionClock_.elapsed() - shownSince_ < kSettleMilliseconds) return Progress::pending;
    shownSince_ = -1;
    // The click lands at the item's centre mapped to scene coordinates.
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return Progress::held;
  };
  // Without done the action holds as soon as the click lands.
  action.done = done ? std::move(done) : [] { return Progress::held; };
  action.seconds = seconds;
  return action;
}

DemoDrive::Action DemoDrive::type(const QString& field, const std::string& text) {
  Action action = click(field);
  // Keys go out only on the tick the field is clicked, one key click per character to the window,
  // which delivers them to the focused field.
  action.act = [this, clicking = action.act, text] {
    const Progress progress = clicking();
    if (progress != Progress::held) return progress;
    for (const char c : text) QTest::keyClick(window_, c);
    return Progress::held;
  };
  return action;
}

QString DemoDrive::connectionState() const {
  const QQuickItem* pill = find(QStringLiteral("statusPill"));
  // An empty string when the pill is absent, which equals no wanted state.
  return pill ? pill->property("connectionState").toString() : QString();
}

QString DemoDrive::textOf(const QString& name) const {
  const QQuickItem* item = find(name);
  return item ? item->property("text").toString() : QString();
}

void DemoDrive::sampleTiles() {
  // The tiles show one-second rates while the pings flow: keep the highest seen.
  const std::pair<QString, double*> tiles[] = {
      {QStringLiteral("tileDownload-value"), &highestDownload_},
      {QStringLiteral("tileUpload-value"), &highestUpload_}};
  for (const auto& [tile, highest] : tiles) {
    bool number = false;
    const double value = textOf(tile).toDouble(&number);
    // Text that does not parse as a number is skipped; only a larger value replaces the highest.
    if (number && value > *highest) *highest = value;
  }
}

void DemoDrive::tick() {
  Step& step = steps_[step_];
  Action& action = step.actions[action_];
  // late is judged before polling, so an action found held after its bound still counts as held.
  const bool late = actionClock_.elapsed() > action.seconds * 1000;
  Progress progress = Progress::pending;
  if (!acted_) {
    progress = action.act();
    // A held act does not finish the action: done is polled from the next tick.
    if (progress == Progress::held) {
      acted_ = true;
      progress = Progress::pending;
    }
  } else {
    progress = action.done();
  }
  // Pending within the bound waits for the next tick; pending past it, or failed, fails the whole
  // step.
  if (progress == Progress::pending && !late) return;
  if (progress != Progress::held) return finishStep(false);
  acted_ = false;
  actionClock_.restart();
  // Another action remains: it starts on the next tick with a fresh actionClock_.
  if (++action_ < step.actions.size()) return;
  finishStep(true);
}

void DemoDrive::finishStep(bool held) {
  // Ticking stops until the screenshot is taken, so no action runs in between.
  timer_.stop();
  Step& step = steps_[step_];
  const QString file =
      QDir(settings_.screenshots)
          .filePath(
              QStringLiteral("%1-%2.png").arg(++shots_, 2, 10, QLatin1Char('0')).arg(step.shot));
  // The screen as the user sees it after the step.
  QTimer::singleShot(300, [this, held, file, title = step.title] {
    window_->grabWindow().save(file);
    print(QStringLiteral("%1: %2 in %3 s, %4")
              .arg(title, held ? QStringLiteral("held") : QStringLiteral("FAILED"))
              .arg(static_cast<double>(stepClock_.elapsed()) / 1000.0, 0, 'f', 1)
              .arg(file));
    // Step 1 is the login; logging out is attempted afterwards only when it held.
    if (step_ == 1 && held) signedIn_ = true;
    if (!held) failed_ = true;
    // The next step to run: after a failure only the clean-up steps (logging out only when
    // signed in).
    do {
      // Example: a failed connect skips the ping, runs disconnect and, since login held, logout; a
      // failed login skips logout too.
      ++step_;
    } while (
        step_ < steps_.size() && failed_ &&
        (!steps_[step_].cleanup || (steps_[step_].shot == QLatin1String("logout") && !signedIn_)));
    if (step_ >= steps_.size()) {
      print(failed_ ? QStringLiteral("a step failed") : QStringLiteral("every step held"));
      // Exit code 1 when any step failed, otherwise 0.
      finished_(failed_ ? 1 : 0);
      return;
    }
    action_ = 0;
    acted_ = false;
    // Per-step state is reset so the next step's first click starts its settle window afresh.
    shownSince_ = -1;
    stepClock_.restart();
    actionClock_.restart();
    print(steps_[step_].title + QStringLiteral(" ..."));
    timer_.start();
  });
}

}  // namespace tesk::demo
