#include "platform/linux/idle_watch.h"

#include <gtest/gtest.h>

#include <atomic>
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

  std::vector<int> Ended() {
    std::lock_guard hold(lock);
    return ended;
  }
};

class IdleWatchTest : public ::testing::Test {
 protected:
  IdleWatch& Watch(std::chrono::milliseconds deadline) {
    watch_ = std::make_unique<IdleWatch>(deadline, [this](int fd) {
      std::lock_guard hold(seen_.lock);
      seen_.ended.push_back(fd);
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
  IdleWatch& watch = Watch(300ms);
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
  IdleWatch& watch = Watch(200ms);
  std::this_thread::sleep_for(100ms);
  IdleWatch::Entry late(21);
  watch.Add(late);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(seen_.Ended(), std::vector<int>{21});
  watch.Remove(late);
}

// The quiet action runs once each time the last entry has been gone for its delay, and
// not while an entry is watched, even one that came back before the delay passed.
TEST(IdleWatchQuietTest, ActsOnceWhenTheLastEntryHasBeenGoneItsDelay) {
  std::atomic<int> quiet{0};
  // Long enough that no pause of this thread between a removal and the next addition
  // passes for a quiet time.
  IdleWatch watch(0ms, [](int) {}, 1000ms, [&] { quiet.fetch_add(1); });
  ASSERT_TRUE(watch.Start());
  const auto quiet_reaches = [&](int count) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (quiet.load() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return quiet.load() >= count;
  };
  IdleWatch::Entry first(31), second(32);
  watch.Add(first);
  watch.Add(second);
  watch.Remove(first);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quiet.load(), 0) << "one entry is still watched";

  watch.Remove(second);
  EXPECT_TRUE(quiet_reaches(1));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quiet.load(), 1) << "once per quiet time";

  // Back before the delay passed: no quiet time began.
  watch.Add(first);
  watch.Remove(first);
  watch.Add(second);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(quiet.load(), 1);
  watch.Remove(second);
  EXPECT_TRUE(quiet_reaches(2));
}

}  // namespace
}  // namespace privhelper::linux_platform
