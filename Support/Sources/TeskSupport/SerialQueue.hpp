// A serial work queue on one named thread of its own, which can also watch one descriptor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tesk {

// Jobs run one after another, in order, on the queue's thread. The thread starts in the
// constructor, in the network namespace (and with the other per-thread attributes) of the
// constructing thread. A job must not throw.
//
// The end: close(), which the destructor also runs, refuses new jobs, lets the jobs already queued
// run, then joins the thread. Called on the queue's own thread (the last owner let go inside a
// job), close() returns at once and the thread ends by itself after the current job, touching
// nothing of the queue's owner. After the end, post() drops the job and returns false.
//
// While a descriptor is watched, the thread also wakes when it is readable (or in error) and
// calls the watcher, after the jobs that were queued.
class SerialQueue {
 public:
  // Posts onto a queue without keeping it alive (for handlers that may outlive it).
  class Poster {
   public:
    // False when the queue has ended (or is gone); the job is then dropped.
    bool post(std::function<void()> job) const;

   private:
    friend class SerialQueue;
    std::weak_ptr<void> state_;
  };

  // Linux keeps at most 15 bytes of a thread name: a longer `name` is cut to its first 15.
  // Throws std::system_error when the thread or its wake-up descriptor cannot be made.
  explicit SerialQueue(const std::string& name);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // The name the thread carries.
  static std::string threadName(const std::string& name);

  bool post(std::function<void()> job);
  Poster poster() const;
  // Whether the caller runs on the queue's thread.
  bool onQueue() const;
  // On the queue's thread only: watch `fd` with `onReadable`; -1 stops watching (and drops a
  // pending whenWritable).
  void watch(int fd, std::function<void()> onReadable);
  // On the queue's thread only, while a descriptor is watched: calls `onWritable` once, the next
  // time the descriptor is writable (or in error), after the jobs queued and before `onReadable`.
  // A second call replaces the first's action.
  void whenWritable(std::function<void()> onWritable);
  void close();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tesk
