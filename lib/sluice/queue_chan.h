// Queue_chan: a bounded first-in first-out queue shared by the threads of a
// run, with a notification descriptor so a caller can wait on several queues
// (and other descriptors) with one poll. A push onto an empty queue and every
// close make the descriptor readable; a reader drains it, then pops until the
// queue is empty (a push onto a queue that still holds items is taken by
// that same round, so it needs no wake-up of its own: one system call per
// message would cost more than the rest of a hop).
//
// Thread-safe: any thread may push, pop and close; one mutex guards the items
// and the closed flag.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace sluice::queue_chan {

// An eventfd used as a wake-up signal: close-on-exec and non-blocking.
// Move-only; the destructor closes it.
class Notifier {
 public:
  // Throws std::system_error when the descriptor cannot be made.
  Notifier();
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Makes the descriptor readable. A failure is ignored: a wake-up already
  // pending is enough.
  void notify() const noexcept;
  // Consumes whatever is pending without blocking.
  void drain() const noexcept;
  // The descriptor to poll for readability; -1 after a move.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Reads and discards everything pending on a notification descriptor without
// blocking (errors ignored).
void drain_notify_fd(int fd) noexcept;

// A bounded queue of T. The items, the closed flag and the two conditions are
// guarded by mu_.
template <typename T>
class Queue_chan {
 public:
  // capacity must be at least 1. Throws std::system_error when the
  // notification descriptor cannot be made.
  explicit Queue_chan(std::size_t capacity) : capacity_(capacity) {}
  Queue_chan(const Queue_chan&) = delete;
  Queue_chan& operator=(const Queue_chan&) = delete;

  // Appends v, blocking while the queue is full and open. Returns false, and
  // drops v, when the queue is closed or stop is requested first.
  bool push(T v, const std::stop_token& stop = {}) {
    bool was_empty = false;
    {
      std::unique_lock lock(mu_);
      // Waiting registers a stop callback: only done when the queue is full.
      if (!closed_ && items_.size() >= capacity_ &&
          !not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
        return false;
      }
      if (closed_) {
        return false;
      }
      was_empty = items_.empty();
      items_.push_back(std::move(v));
    }
    // A popper waits only after seeing the queue empty, and the first push
    // after that finds it empty: waking every waiter then misses nobody.
    if (was_empty) {
      not_empty_.notify_all();
      notifier_.notify();
    }
    return true;
  }

  // The oldest item, blocking while the queue is empty and open. Nothing once
  // the queue is closed and empty, or when stop is requested first.
  std::optional<T> pop(const std::stop_token& stop = {}) {
    std::optional<T> v;
    bool was_full = false;
    {
      std::unique_lock lock(mu_);
      if (!closed_ && items_.empty() &&
          !not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) {
        return std::nullopt;
      }
      if (items_.empty()) {
        return std::nullopt;
      }
      was_full = items_.size() >= capacity_;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    // As in push: a pusher waits only after seeing the queue full.
    if (was_full) {
      not_full_.notify_all();
    }
    return v;
  }

  // The oldest item, or nothing when the queue is empty. Never blocks.
  std::optional<T> try_pop() {
    std::optional<T> v;
    bool was_full = false;
    {
      std::scoped_lock lock(mu_);
      if (items_.empty()) {
        return std::nullopt;
      }
      was_full = items_.size() >= capacity_;
      v.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    // As in push: a pusher waits only after seeing the queue full.
    if (was_full) {
      not_full_.notify_all();
    }
    return v;
  }

  // Every item, oldest first, or none when the queue is empty: try_pop until
  // it returns nothing, under one lock. Never blocks.
  std::deque<T> try_pop_all() {
    std::deque<T> all;
    bool was_full = false;
    {
      std::scoped_lock lock(mu_);
      was_full = items_.size() >= capacity_;
      all.swap(items_);
    }
    if (was_full) {
      not_full_.notify_all();
    }
    return all;
  }

  // Marks the queue closed and wakes every waiter. Items already queued can
  // still be popped. Idempotent.
  void close() noexcept {
    {
      std::scoped_lock lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    notifier_.notify();
  }

  // Drops every queued item (the queue stays as open or closed as it was).
  void clear() {
    {
      std::scoped_lock lock(mu_);
      items_.clear();
    }
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
  }

  // Closed and nothing left to pop.
  bool is_finished() const {
    std::scoped_lock lock(mu_);
    return closed_ && items_.empty();
  }

  // Readable after a push onto the empty queue or a close that has not been
  // drained yet.
  int notify_fd() const { return notifier_.fd(); }
  void drain_notify() const noexcept { notifier_.drain(); }

 private:
  const std::size_t capacity_;
  Notifier notifier_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  // guarded by mu_
  std::deque<T> items_;
  // guarded by mu_
  bool closed_ = false;
};

}  // namespace sluice::queue_chan
