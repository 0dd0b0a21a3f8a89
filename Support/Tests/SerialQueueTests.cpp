#include "TeskSupport/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tesk {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs three jobs on `queue`, one after the other, and waits for each. A descriptor's readiness
// that came before the call has then been polled for and acted on: the first job may still come
// from a poll that returned before it, the thread polls again after it, and the third job runs
// only after the turn that served that poll's result (watchers run after their turn's jobs).
void settle(SerialQueue& queue) {
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    ASSERT_TRUE(queue.post([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  }
}

TEST(SerialQueue, RunsJobsInOrderOnItsNamedThreadAndFinishesThemAtTheEnd) {
  std::mutex mutex;
  std::vector<int> order;
  std::string name;
  SerialQueue::Poster poster;
  {
    SerialQueue queue("brenn.teskvpn.ov.native");
    poster = queue.poster();
    // The first job holds the thread until the queue is closing, so the rest are still queued
    // when close() begins.
    std::promise<void> closing;
    ASSERT_TRUE(queue.post([&, closed = closing.get_future().share()] {
      closed.wait();
      std::lock_guard lock(mutex);
      name = currentThreadName();
    }));
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(poster.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }));
    }
    // Sees the close as the first refused post (the jobs it posts before that do nothing).
    std::thread opener([&] {
      while (poster.post([] {})) std::this_thread::yield();
      closing.set_value();
    });
    queue.close();  // the jobs already queued still run
    opener.join();
    EXPECT_FALSE(queue.post([] {}));
    EXPECT_FALSE(poster.post([] {}));
  }
  EXPECT_FALSE(poster.post([] {}));  // the queue is gone
  EXPECT_EQ(name, "brenn.teskvpn.o");
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, TheLastOwnerMayLetGoInsideAJob) {
  auto queue = std::make_shared<SerialQueue>("q");
  std::promise<void> released;
  auto* raw = queue.get();
  ASSERT_TRUE(raw->post([&, owner = std::move(queue)]() mutable {
    owner.reset();  // closes on its own thread: no self-join
    released.set_value();
  }));
  EXPECT_EQ(released.get_future().wait_for(2s), std::future_status::ready);
}

TEST(SerialQueue, CallsTheWatcherOnItsThreadWhileADescriptorIsReadable) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> reads{0};
  std::atomic<bool> onQueue{false};
  SerialQueue queue("watcher");
  const auto watcher = [&] {
    char b[8];
    while (::recv(sv[0], b, sizeof b, 0) > 0) ++reads;
    onQueue = queue.onQueue();
  };
  queue.post([&] { queue.watch(sv[0], watcher); });
  ASSERT_EQ(::send(sv[1], "x", 1, 0), 1);
  settle(queue);
  EXPECT_EQ(reads.load(), 1);  // what settle() waits for is enough to see a read
  EXPECT_TRUE(onQueue.load());
  queue.post([&] { queue.watch(-1, nullptr); });
  ASSERT_EQ(::send(sv[1], "y", 1, 0), 1);
  settle(queue);
  EXPECT_EQ(reads.load(), 1);  // no longer watched
  // The datagram was there to be read: watched again, it is.
  queue.post([&] { queue.watch(sv[0], watcher); });
  settle(queue);
  EXPECT_EQ(reads.load(), 2);
  queue.close();
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(SerialQueue, CallsAWritabilityActionOnceWhenAFullDescriptorHasRoomAgain) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  const char block[1000] = {};
  while (::send(sv[0], block, sizeof block, 0) > 0) {
  }
  std::atomic<int> writable{0};
  SerialQueue queue("watcher");
  queue.post([&] {
    queue.watch(sv[0], [] {});
    queue.whenWritable([&] { ++writable; });
  });
  settle(queue);
  EXPECT_EQ(writable.load(), 0);  // still full
  char b[1000];
  while (::recv(sv[1], b, sizeof b, 0) > 0) {
  }
  settle(queue);
  EXPECT_EQ(writable.load(), 1);  // what settle() waits for is enough to see the room
  settle(queue);
  EXPECT_EQ(writable.load(), 1);  // once, though the descriptor stays writable
  queue.close();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace tesk
