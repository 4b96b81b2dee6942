#pragma once

#include <chrono>

namespace privhelper::linux_platform {

// Whether a connection's thread waits for its next request under SCHED_BATCH: the same
// nice value, but a wake-up that does not preempt what runs. At -5 a woken serving
// thread preempts the client that woke it, which was about to wait for the reply
// anyway; the client then spends a third more CPU on each request in switches. A
// connection whose requests come back to back takes the batch class; one that pauses,
// or runs a command that may block or start a child, goes back. A tool that asks now
// and then, and every new connection, keeps the preemption and its latency on a loaded
// machine.
class ServingPace {
 public:
  enum class Class { kNormal, kBatch };

  // A request waited for `waited` before it was read; the class the thread should
  // have while it serves it and waits for the next.
  Class Read(std::chrono::nanoseconds waited) {
    quick_ = waited < kQuickWait ? quick_ + 1 : 0;
    if (wanted_ == Class::kNormal && quick_ >= kQuickRun) wanted_ = Class::kBatch;
    if (wanted_ == Class::kBatch && waited >= kPause) wanted_ = Class::kNormal;
    return wanted_;
  }

  // A command that may block or start a child: what it starts does not inherit the
  // batch class, and the requests before it no longer count.
  void Reset() {
    quick_ = 0;
    wanted_ = Class::kNormal;
  }

  // A request that comes within this of the last reply comes back to back.
  static constexpr std::chrono::nanoseconds kQuickWait = std::chrono::milliseconds(1);
  // So many in a row make a connection a batch one: more than a command of privhelperctl
  // or a frame of its live view asks, far fewer than a scan of the process table.
  static constexpr int kQuickRun = 16;
  // A wait this long makes it a normal one again.
  static constexpr std::chrono::nanoseconds kPause = std::chrono::milliseconds(50);

 private:
  int quick_ = 0;
  Class wanted_ = Class::kNormal;
};

}  // namespace privhelper::linux_platform
