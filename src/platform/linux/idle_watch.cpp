/*
 * One thread scans the registered connections, ends those whose wait has outlasted the deadline,
 * and sleeps until the next falls due. Add and Remove change the list under the same lock and
 * notify the thread only when its planned wake-up, wakes_at_, would come too late. When the list
 * empties, Remove sets quiet_due_, which Add clears, and Run calls quiet_ once it passes.
 */
#include "platform/linux/idle_watch.h"

#include <signal.h>
#include <time.h>

#include <system_error>
#include <utility>

namespace privhelper::linux_platform {

IdleWatch::IdleWatch(std::chrono::milliseconds deadline, std::function<void(int fd)> end,
                     std::chrono::milliseconds quiet_after, std::function<void()> quiet)
    : deadline_(deadline), end_(std::move(end)), quiet_after_(quiet_after), quiet_(std::move(quiet)) {}

IdleWatch::~IdleWatch() {
  {
    // Set under the lock, so Run cannot miss it between its check and its wait; released before
    // the join, as Run needs it to return.
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::int64_t IdleWatch::CoarseNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool IdleWatch::Start(const std::function<void()>& on_start) {
  if (running_) return true;
  try {
    thread_ = std::thread([this, on_start] {
      if (on_start) on_start();
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      Run();
    });
    running_ = true;
  } catch (const std::system_error&) {
  }
  return running_;
}

void IdleWatch::Add(Entry& entry) {
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    entry.at_ = entries_.size();
    entries_.push_back(&entry);
    quiet_due_.reset();
    // A thread that waits for something, at any time, sees the entry then: its
    // deadline is the latest of all.
    wake = deadline_.count() > 0 && wakes_at_ == Clock::time_point::max();
  }
  if (wake) changed_.notify_one();
}

void IdleWatch::Remove(Entry& entry) {
  bool wake = false;
  {
    std::lock_guard hold(lock_);
    // The last entry fills the gap, so removal needs no search: taking index 1 from A, B, C leaves
    // A, C, with C's at_ now 1.
    Entry* moved = entries_.back();
    entries_[entry.at_] = moved;
    moved->at_ = entry.at_;
    entries_.pop_back();
    if (entries_.empty() && quiet_) {
      quiet_due_ = Clock::now() + quiet_after_;
      wake = *quiet_due_ < wakes_at_;
    }
  }
  if (wake) changed_.notify_one();
}

void IdleWatch::Run() {
  std::unique_lock hold(lock_);
  while (!stopping_) {
    const auto now = Clock::now();
    const std::int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::optional<Clock::time_point> next;
    if (deadline_.count() > 0) {
      for (Entry* entry : entries_) {
        const std::int64_t since = entry->since_.load(std::memory_order_relaxed);
        // A busy entry loses no time: with a 60 s deadline, one busy at 0 s and waiting since 20 s
        // is seen at 60 s and then falls due at 80 s.
        if (since == Entry::kBusy || entry->ended_) continue;
        const std::int64_t due = since + deadline_.count();
        if (due <= now_ns) {
          entry->ended_ = true;  // once: its thread sees the end at its next read
          // Called with the lock held, so an owner that removes its entry before closing cannot
          // close the descriptor meanwhile. `end_` must not call Add or Remove.
          end_(entry->fd_);
          continue;
        }
        const Clock::time_point at{std::chrono::nanoseconds(due)};
        if (!next || at < *next) next = at;
      }
      // A busy connection is looked at again a deadline later.
      if (!entries_.empty() && !next) next = now + deadline_;
    }
    if (quiet_due_) {
      if (*quiet_due_ <= now) {
        quiet_due_.reset();
        // Unlocked so that connections can come and go while quiet_ runs; the scan then starts
        // over.
        hold.unlock();
        quiet_();
        hold.lock();
        continue;
      }
      if (!next || *quiet_due_ < *next) next = *quiet_due_;
    }
    wakes_at_ = next ? *next : Clock::time_point::max();
    if (next) {
      changed_.wait_until(hold, *next);
    } else {
      changed_.wait(hold);
    }
    // A time no longer ahead, so that Add and Remove do not notify a thread that is awake.
    wakes_at_ = Clock::now();
  }
}

}  // namespace privhelper::linux_platform
