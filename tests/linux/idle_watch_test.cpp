#include "platform/linux/idle_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace privhelper::linux_platform {
namespace {

using namespace std::chrono_literals;

// What the watch did, as its callbacks saw it.
struct Seen {
  std::mutex lock;
  std::vector<int> ended;
  int trims = 0;

  std::vector<int> Ended() {
    std::lock_guard hold(lock);
    return ended;
  }
  int Trims() {
    std::lock_guard hold(lock);
    return trims;
  }
};

class IdleWatchTest : public ::testing::Test {
 protected:
  IdleWatch& Watch(std::chrono::milliseconds deadline, std::chrono::milliseconds trim_after) {
    watch_ = std::make_unique<IdleWatch>(
        deadline, trim_after,
        [this](int fd) {
          std::lock_guard hold(seen_.lock);
          seen_.ended.push_back(fd);
        },
        [this] {
          std::lock_guard hold(seen_.lock);
          ++seen_.trims;
        });
    EXPECT_TRUE(watch_->Start());
    return *watch_;
  }

  Seen seen_;
  std::unique_ptr<IdleWatch> watch_;
};

// A connection that waits past the deadline is ended once; one serving a request, or
// one whose peer keeps asking, is not.
TEST_F(IdleWatchTest, EndsOnlyWhatWaitedPastTheDeadline) {
  IdleWatch& watch = Watch(300ms, 1h);
  IdleWatch::Entry waiting(11), busy(12), asking(13);
  watch.Add(waiting);
  watch.Add(busy);
  watch.Add(asking);
  busy.Busy();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    asking.Waiting();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen_.Ended(), std::vector<int>{11});
  watch.Remove(asking);

  // Served, then waiting again: its deadline starts from there.
  busy.Waiting();
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(seen_.Ended(), (std::vector<int>{11, 12}));
  watch.Remove(waiting);
  watch.Remove(busy);
}

// An entry added to an empty watch is watched at once: the thread did not sleep on.
TEST_F(IdleWatchTest, AnEntryAddedLaterIsWatched) {
  IdleWatch& watch = Watch(200ms, 1h);
  std::this_thread::sleep_for(100ms);
  IdleWatch::Entry late(21);
  watch.Add(late);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(seen_.Ended(), std::vector<int>{21});
  watch.Remove(late);
}

// The allocator is trimmed once the watch has been empty for the delay, once until a
// connection comes and goes again, and never while one is served.
TEST_F(IdleWatchTest, TrimsOnceEmptyForTheDelay) {
  IdleWatch& watch = Watch(0ms, 200ms);
  IdleWatch::Entry one(31);
  watch.Add(one);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(seen_.Trims(), 0) << "a connection is served";
  watch.Remove(one);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen_.Trims(), 0) << "before the delay";
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(seen_.Trims(), 1);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(seen_.Trims(), 1) << "nothing was served since";
  watch.Add(one);
  watch.Remove(one);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(seen_.Trims(), 2);
  EXPECT_TRUE(seen_.Ended().empty()) << "no deadline, none ended";
}

}  // namespace
}  // namespace privhelper::linux_platform
