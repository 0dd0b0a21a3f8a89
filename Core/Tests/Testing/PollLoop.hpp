// A poll(2) loop on a thread of its own that serves a packet bridge, as the engine's loop does.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "TeskCore/openvpn/OVPacketBridge.hpp"

namespace tesk::testing {

// Watches descriptors level-triggered and runs their actions on its thread, which blocks in
// poll with no time-out while nothing is ready. The Loop calls come from that thread (its
// actions, or jobs passed to run()); the rest from any other. Stops and joins when destroyed.
class PollLoop final : public OVPacketBridge::Loop {
 public:
  PollLoop();
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Runs `fn` on the loop's thread and waits for it.
  void run(const std::function<void()>& fn);
  // Returns once the loop has run the actions of every descriptor that was ready at the call.
  void settle();
  std::thread::id id() const { return thread_.get_id(); }
  // The loop thread's id in /proc/self/task.
  pid_t taskID() const { return taskID_.load(); }
  // Whether `fd` is watched for reading now.
  bool watching(int fd);
  // Waits until the bridge has asked to be told when a descriptor has room.
  bool waitWritableAsked(std::chrono::milliseconds limit = std::chrono::seconds(5));

  bool watch(int fd, std::function<void()> ready) override;
  bool whenWritable(int fd, std::function<void()> ready) override;
  void unwatch(int fd) override;

 private:
  void loop();

  int wake_;
  bool stop_ = false;  // on the loop's thread only
  std::atomic<pid_t> taskID_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  int writableAsked_ = 0;
  std::map<int, std::function<void()>> readers_;  // on the loop's thread only
  std::map<int, std::function<void()>> writers_;
  std::thread thread_;  // last: starts once the rest is ready
};

}  // namespace tesk::testing
