// A serial work queue on one thread of its own with a fixed name, for work that blocks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tesk {

// Runs submitted jobs one after another, in order, on its thread. The thread starts in the
// constructor, in the network namespace (and with the other per-thread attributes) of the
// constructing thread. The destructor lets queued jobs finish and joins the thread; when it runs
// on the queue's own thread (the last owner let go inside a job) the thread is left to end by
// itself instead. A job must not throw.
class NamedSerialQueue {
 public:
  // Linux keeps at most 15 bytes of a thread name: a longer `name` is cut to its first 15.
  explicit NamedSerialQueue(const std::string& name);
  ~NamedSerialQueue();
  NamedSerialQueue(const NamedSerialQueue&) = delete;
  NamedSerialQueue& operator=(const NamedSerialQueue&) = delete;

  // The name the thread carries.
  static std::string threadName(const std::string& name);

  void submit(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tesk
