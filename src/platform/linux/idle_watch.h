#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace privhelper::linux_platform {

// Ends the connections whose peer has sent no request for the idle deadline. One thread
// watches them all: a receive timeout on each socket would arm and delete a kernel timer
// at every wait for a request. The same thread acts once when the last connection has
// been gone a while (the daemon gives back what its connections' threads freed).
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's place. Its owner adds it while it serves, and removes it before
  // its socket closes.
  class Entry {
   public:
    explicit Entry(int fd) : fd_(fd) {}
    // A request is being served: that time is not idle.
    void Busy() { since_.store(kBusy, std::memory_order_relaxed); }
    // Waiting for the next request from now.
    void Waiting() { since_.store(CoarseNs(), std::memory_order_relaxed); }

   private:
    friend class IdleWatch;
    static constexpr std::int64_t kBusy = INT64_MAX;
    const int fd_;
    std::atomic<std::int64_t> since_{CoarseNs()};
    std::size_t at_ = 0;  // its index in the watch's list
    bool ended_ = false;  // guarded by the watch's lock
  };

  // `end(fd)` ends a connection (its serving thread then reads the end of the stream);
  // `quiet()` runs once each time no entry has been watched for `quiet_after`.
  IdleWatch(std::chrono::milliseconds deadline, std::function<void(int fd)> end,
            std::chrono::milliseconds quiet_after = {}, std::function<void()> quiet = {});
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // False when no thread could be made: the caller then bounds the wait itself.
  // `on_start` runs first on the new thread.
  bool Start(const std::function<void()>& on_start = {});
  bool Running() const { return running_; }

  void Add(Entry& entry);
  void Remove(Entry& entry);

  // The steady clock's coarse reading: a few nanoseconds, at the price of a few
  // milliseconds of resolution, which an idle deadline does not need.
  static std::int64_t CoarseNs();

 private:
  void Run();

  const std::chrono::nanoseconds deadline_;
  const std::function<void(int)> end_;
  const std::chrono::milliseconds quiet_after_;
  const std::function<void()> quiet_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Entry*> entries_;  // guarded by lock_
  bool stopping_ = false;  // guarded by lock_
  // When `quiet_` is due, set as the last entry leaves; guarded by lock_.
  std::optional<Clock::time_point> quiet_due_;
  // When the thread wakes next, if nothing wakes it earlier; guarded by lock_. A
  // connection that comes wakes it only when it would otherwise wait for nothing.
  Clock::time_point wakes_at_ = Clock::time_point::max();
  bool running_ = false;
  std::thread thread_;
};

}  // namespace privhelper::linux_platform
