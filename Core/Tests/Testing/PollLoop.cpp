/*
 * Runs a poll loop on a thread of its own, with an eventfd as the wake channel through which other
 * threads hand in one job at a time with run(). The constructor waits until the thread has
 * published its task id, so taskID() is nonzero afterwards. The destructor sends a stop job
 * through run() and then joins. Reader actions stay registered until unwatched, while writer
 * actions fire once and are removed. mutex_ and changed_ guard job_ and writableAsked_, and they
 * also announce the task id.
 */
#include "Testing/PollLoop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tesk::testing {

namespace {

int wakeDescriptor() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("eventfd");
  return fd;
}

}  // namespace

PollLoop::PollLoop() : wake_(wakeDescriptor()), thread_([this] { loop(); }) {
  std::unique_lock lock(mutex_);
  // The loop notifies changed_ after setting taskID_, so construction finishes only once the
  // thread is inside loop().
  changed_.wait(lock, [this] { return taskID_.load() != 0; });
}

PollLoop::~PollLoop() {
  // stop_ is set on the loop thread itself, so the while test sees it as soon as this job returns,
  // without a lock.
  run([this] { stop_ = true; });
  thread_.join();
  ::close(wake_);
}

void PollLoop::run(const std::function<void()>& fn) {
  std::promise<void> done;
  {
    std::unique_lock lock(mutex_);
    // One job at a time: a second caller waits for the first to be taken.
    changed_.wait(lock, [this] { return job_ == nullptr; });
    // The job refers to fn and done by reference. This caller waits on done below, so both stay
    // alive until the job has run.
    job_ = [&] {
      fn();
      done.set_value();
    };
  }
  const std::uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable, which wakes poll even when no watched
  // descriptor is ready.
  if (::write(wake_, &one, sizeof one) != sizeof one) throw std::runtime_error("eventfd write");
  done.get_future().wait();
}

void PollLoop::settle() {
  // A descriptor ready at the call has its action run in the turn that runs the first job or in
  // the one before; the second job runs in a later turn.
  run([] {});
  run([] {});
}

bool PollLoop::watching(int fd) {
  bool watched = false;
  run([&] { watched = readers_.contains(fd); });
  return watched;
}

bool PollLoop::waitWritableAsked(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // writableAsked_ counts every whenWritable call and is never reset, so once this returns true it
  // keeps doing so.
  return changed_.wait_for(lock, limit, [this] { return writableAsked_ > 0; });
}

bool PollLoop::watch(int fd, std::function<void()> ready) {
  // This runs on the loop thread. A second watch on the same fd replaces its action, and a new fd
  // joins the poll set on the next turn.
  readers_[fd] = std::move(ready);
  return true;
}

bool PollLoop::whenWritable(int fd, std::function<void()> ready) {
  writers_[fd] = std::move(ready);
  {
    std::lock_guard lock(mutex_);
    ++writableAsked_;
  }
  // The notify wakes any thread blocked in waitWritableAsked.
  changed_.notify_all();
  return true;
}

void PollLoop::unwatch(int fd) {
  readers_.erase(fd);
  writers_.erase(fd);
}

void PollLoop::loop() {
  {
    std::lock_guard lock(mutex_);
    taskID_ = ::gettid();
  }
  changed_.notify_all();
  while (!stop_) {
    // The set is rebuilt every turn with the wake descriptor at index 0, so changes made by jobs
    // or actions take effect at the next poll.
    std::vector<pollfd> fds{{wake_, POLLIN, 0}};
    for (const auto& watched : readers_) fds.push_back({watched.first, POLLIN, 0});
    for (const auto& watched : writers_) fds.push_back({watched.first, POLLOUT, 0});
    // With no time-out, poll returns only when something is ready or on failure. A failure just
    // starts another turn.
    if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count;
      // Reading resets the eventfd counter, so several writes made between turns are consumed by
      // one read.
      if (::read(wake_, &count, sizeof count) != sizeof count) continue;
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        job = std::exchange(job_, nullptr);
      }
      // Clearing job_ and notifying lets a waiting run() caller post the next job while this one
      // runs.
      changed_.notify_all();
      if (job) job();
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Entries are told apart by the events they asked for. Actions are looked up again because a
      // job or an earlier action in this turn may have unwatched them.
      if (fds[i].events == POLLIN) {
        const auto found = readers_.find(fds[i].fd);
        if (found == readers_.end()) continue;
        const auto action = found->second;  // the action may end its own watch
        action();
      } else if (const auto found = writers_.find(fds[i].fd); found != writers_.end()) {
        // Writer actions are one-shot. Each is removed before it runs, so it can ask again through
        // whenWritable.
        const auto action = std::move(found->second);
        writers_.erase(found);
        action();
      }
    }
  }
}

}  // namespace tesk::testing
