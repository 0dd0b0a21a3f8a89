/*
 * Drives the preview's sign-in states: login() moves signedOut to loading and spawns a coroutine
 * that, after a 0.6 s clock sleep, enters home only if the Session still exists, the task was not
 * cancelled and the generation is unchanged. logout() bumps the generation, cancels the task and
 * returns to signedOut. Every phase or message change emits changed().
 */
#include "TeskMac/app/Session.hpp"

#include "TeskSupport/Cancellation.hpp"

namespace tesk {

Session::Session(Executor executor, Clock& clock, QObject* parent)
    : QObject(parent), executor_(std::move(executor)), clock_(clock) {}

Session::~Session() {
  *self_ = nullptr;
  task_.cancel();
}

QString Session::phase() const {
  switch (phase_) {
    case Phase::signedOut:
      return QStringLiteral("signedOut");
    case Phase::loading:
      return QStringLiteral("loading");
    case Phase::home:
      return QStringLiteral("home");
  }
  return {};
}

void Session::login() {
  if (phase_ != Phase::signedOut) return;
  // Example: generation_ 3 becomes 4 here; a logout() before the sleep ends makes it 5, so this
  // task sees 5 != 4 and leaves the phase alone.
  const auto generation = ++generation_;
  phase_ = Phase::loading;
  Q_EMIT changed();
  std::weak_ptr<Session*> weak = self_;
  Clock* clock = &clock_;
  task_ = spawn(executor_, [weak, generation, clock]() -> Async<void> {
    try {
      co_await clock->sleep(0.6);
    } catch (const CancellationError&) {
      co_return;
    }
    const bool cancelled = co_await isCancelled();
    auto self = weak.lock();
    if (cancelled || !self || *self == nullptr) co_return;
    Session& session = **self;
    if (session.generation_ != generation) co_return;
    session.phase_ = Phase::home;
    session.task_ = {};
    Q_EMIT session.changed();
  });
}

void Session::logout() {
  ++generation_;
  task_.cancel();
  task_ = {};
  phase_ = Phase::signedOut;
  message_.clear();
  Q_EMIT changed();
}

void Session::connect() {
  if (phase_ != Phase::home) return;
  message_ = transport_ + QStringLiteral(" 엔진 준비가 필요합니다. VPN이 연결되지 않았습니다.");
  Q_EMIT changed();
}

bool Session::canLogin(const QString& username, const QString& password) {
  return !username.trimmed().isEmpty() && !password.isEmpty();
}

}  // namespace tesk
