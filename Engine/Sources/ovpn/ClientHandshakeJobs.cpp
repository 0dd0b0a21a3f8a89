// A renegotiation's handshake work: jobs handed to their own thread, or paused steps resumed.
#include "ovpn/Client.hpp"

#include <asio/post.hpp>

#include <chrono>

namespace ovpn {

bool Client::sessionHandshakeJob(HandshakeJob job) {
  if (!handshakeThread_) handshakeThread_ = std::make_unique<JobThread>();
  // The completion is posted at the usual priority: the post takes the loop's own lock.
  const bool posted = handshakeThread_->post(std::move(job.run), [this, id = job.id] {
    asio::post(io_, [this, id] {
      if (ended_ || !session_) return;
      session_->handshakeJobDone(id, LoopClock::now());
      // A job hurried past its grace leaves the rest of its handshake to this thread, a step a
      // turn: it goes on in the next turn, not at the next deadline.
      continuePausedWork();
      armDeadline();
    });
  });
  // The job's grace is among the session's deadlines, which the caller of the session arms.
  return posted;
}

void Client::sessionHandshakeJobLate() {
  if (handshakeThread_) handshakeThread_->hurry();
}

void Client::continuePausedWork() {
  // Without the handshake thread (it could not start), a renegotiation's handshake pauses between
  // its costly steps so data moves in between; it goes on in the loop's next turn, not at the
  // next deadline.
  if (ended_ || !session_ || pausedWorkPosted_) return;
  if (session_->nextDeadline() != TimePoint::min()) return;
  pausedWorkPosted_ = true;
  asio::post(io_, [this] {
    pausedWorkPosted_ = false;
    if (ended_ || !session_) return;
    session_->tick(LoopClock::now());
    continuePausedWork();
    armDeadline();
  });
}

}  // namespace ovpn
