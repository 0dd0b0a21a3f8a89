/*
 * Exercises SerialQueue: jobs posted directly or through a Poster run one at a time, in posting
 * order, on a thread that carries the queue's name. close lets already queued jobs finish and
 * refuses new ones, and a Poster that outlives its queue refuses too. The last shared owner may
 * drop the queue from inside one of its own jobs. Descriptor watching is set up and torn down from
 * within jobs, and a writability action fires once when a full socket drains.
 */
#include "TeskSupport/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

namespace tesk {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  // Thread names hold at most 15 characters plus the terminating zero, hence 16 bytes.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueue, RunsJobsInOrderOnItsNamedThreadAndFinishesThemAtTheEnd) {
  std::mutex mutex;
  std::vector<int> order;
  std::string name;
  SerialQueue::Poster poster;
  {
    SerialQueue queue("brenn.teskvpn.ov.native");
    poster = queue.poster();
    ASSERT_TRUE(queue.post([&] {
      std::this_thread::sleep_for(20ms);  // the rest queue up behind it
      std::lock_guard lock(mutex);
      name = currentThreadName();
    }));
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(poster.post([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }));
    }
    queue.close();  // the jobs already queued still run
    EXPECT_FALSE(queue.post([] {}));
    EXPECT_FALSE(poster.post([] {}));
  }
  EXPECT_FALSE(poster.post([] {}));  // the queue is gone
  // The 23-character queue name comes back cut to its first 15 characters.
  EXPECT_EQ(name, "brenn.teskvpn.o");
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(SerialQueue, TheLastOwnerMayLetGoInsideAJob) {
  auto queue = std::make_shared<SerialQueue>("q");
  std::promise<void> released;
  auto* raw = queue.get();
  // The job captures the only shared_ptr, so reset destroys the queue while that job runs on the
  // queue's own thread.
  ASSERT_TRUE(raw->post([&, owner = std::move(queue)]() mutable {
    owner.reset();  // closes on its own thread: no self-join
    released.set_value();
  }));
  // A bounded wait turns a hang in that teardown into a failure.
  EXPECT_EQ(released.get_future().wait_for(2s), std::future_status::ready);
}

TEST(SerialQueue, CallsTheWatcherOnItsThreadWhileADescriptorIsReadable) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> reads{0};
  std::atomic<bool> onQueue{false};
  SerialQueue queue("watcher");
  queue.post([&] {
    queue.watch(sv[0], [&] {
      char b[8];
      while (::recv(sv[0], b, sizeof b, 0) > 0) ++reads;
      onQueue = queue.onQueue();
    });
  });
  ASSERT_EQ(::send(sv[1], "x", 1, 0), 1);
  for (int i = 0; i < 200 && reads.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reads.load(), 1);
  EXPECT_TRUE(onQueue.load());
  std::promise<void> stopped;
  queue.post([&] {
    // A descriptor of -1 and a null callback end the watch.
    queue.watch(-1, nullptr);
    stopped.set_value();
  });
  stopped.get_future().wait();
  ASSERT_EQ(::send(sv[1], "y", 1, 0), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reads.load(), 1);  // no longer watched
  queue.close();
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(SerialQueue, CallsAWritabilityActionOnceWhenAFullDescriptorHasRoomAgain) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
  const char block[1000] = {};
  // Fills the non-blocking socket until send fails, so it starts out unwritable.
  while (::send(sv[0], block, sizeof block, 0) > 0) {
  }
  std::atomic<int> writable{0};
  SerialQueue queue("watcher");
  queue.post([&] {
    queue.watch(sv[0], [] {});
    queue.whenWritable([&] { ++writable; });
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(writable.load(), 0);  // still full
  char b[1000];
  while (::recv(sv[1], b, sizeof b, 0) > 0) {
  }
  for (int i = 0; i < 200 && writable.load() < 1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(writable.load(), 1);  // once, though the descriptor stays writable
  queue.close();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace tesk
