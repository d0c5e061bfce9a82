#include "lib/sluice/queue_chan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace sluice::queue_chan {
namespace {

// Whether fd is readable right now.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(QueueChan, PopsInPushOrderAndTryPopNeverBlocks) {
  Queue_chan<std::string> q(4);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  for (const char* s : {"a", "b", "c"}) {
    ASSERT_TRUE(q.push(s));
  }
  EXPECT_EQ(q.pop(), "a");
  EXPECT_EQ(q.try_pop(), "b");
  EXPECT_EQ(q.pop(), "c");
  EXPECT_EQ(q.try_pop(), std::nullopt);
}

TEST(QueueChan, PushOnFullQueueWaitsForRoomAndNeverExceedsCapacity) {
  Queue_chan<int> q(2);
  // The producer pushes ten items through a queue of two while this thread
  // pops; every item arrives, in order.
  std::jthread producer([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(q.push(i));
    }
    q.close();
  });
  std::vector<int> got;
  while (auto v = q.pop()) {
    got.push_back(*v);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

  // The same taking everything waiting at once: a producer waiting on the
  // full queue is woken by it.
  Queue_chan<int> batched(2);
  std::jthread batch_producer([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(batched.push(i));
    }
    batched.close();
  });
  got.clear();
  while (!batched.is_finished()) {
    for (int v : batched.try_pop_all()) {
      got.push_back(v);
    }
    // Waits for the next push or the close without taking anything.
    pollfd p{.fd = batched.notify_fd(), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 100);
    batched.drain_notify();
  }
  for (int v : batched.try_pop_all()) {
    got.push_back(v);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(batched.try_pop_all().empty());

  // A push that is stopped while the queue is full gives up and drops its
  // item.
  Queue_chan<int> full(1);
  ASSERT_TRUE(full.push(1));
  std::stop_source stop;
  auto blocked = std::async(std::launch::async, [&] { return full.push(2, stop.get_token()); });
  stop.request_stop();
  EXPECT_FALSE(blocked.get());
  EXPECT_EQ(full.try_pop(), 1);
  EXPECT_EQ(full.try_pop(), std::nullopt);
}

TEST(QueueChan, CloseWakesWaitersAndKeepsQueuedItems) {
  Queue_chan<int> empty(1);
  auto popper = std::async(std::launch::async, [&] { return empty.pop(); });
  empty.close();
  EXPECT_EQ(popper.get(), std::nullopt);

  Queue_chan<int> full(1);
  ASSERT_TRUE(full.push(7));
  auto pusher = std::async(std::launch::async, [&] { return full.push(8); });
  full.close();
  EXPECT_FALSE(pusher.get());
  EXPECT_TRUE(full.is_closed());
  EXPECT_FALSE(full.is_finished());
  EXPECT_FALSE(full.push(9));
  full.close();
  EXPECT_EQ(full.pop(), 7);
  EXPECT_EQ(full.pop(), std::nullopt);
  EXPECT_TRUE(full.is_finished());
}

TEST(QueueChan, NotifyDescriptorIsReadableAfterPushAndCloseUntilDrained) {
  Queue_chan<int> q(4);
  EXPECT_FALSE(readable(q.notify_fd()));
  ASSERT_TRUE(q.push(1));
  ASSERT_TRUE(q.push(2));
  EXPECT_TRUE(readable(q.notify_fd()));
  q.drain_notify();
  EXPECT_FALSE(readable(q.notify_fd()));
  // Popping does not signal, and neither does a push onto a queue that still
  // holds items (the reader pops until empty after draining).
  EXPECT_EQ(q.pop(), 1);
  EXPECT_FALSE(readable(q.notify_fd()));
  ASSERT_TRUE(q.push(3));
  EXPECT_FALSE(readable(q.notify_fd()));
  EXPECT_EQ(q.try_pop(), 2);
  EXPECT_EQ(q.try_pop(), 3);
  EXPECT_EQ(q.try_pop(), std::nullopt);
  // Empty again: the next push wakes the reader.
  ASSERT_TRUE(q.push(4));
  EXPECT_TRUE(readable(q.notify_fd()));
  q.drain_notify();
  q.close();
  EXPECT_TRUE(readable(q.notify_fd()));
  drain_notify_fd(q.notify_fd());
  EXPECT_FALSE(readable(q.notify_fd()));
}

TEST(QueueChan, DrainNotifyFdEmptiesABlockingPipeAndKeepsItBlocking) {
  // A whole number of reads, and a last short one.
  for (std::size_t size : {32, 40}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string bytes(size, '\x01');
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(size));
    drain_notify_fd(fds[0]);
    EXPECT_FALSE(readable(fds[0]));
    EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace sluice::queue_chan
