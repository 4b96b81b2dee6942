#include "platform/linux/slot_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace privhelper::linux_platform {
namespace {

// The place freed last comes back first, as a registry that names peers by address
// expects of clients that come one after another.
TEST(SlotStackTest, ThePlaceFreedLastIsTakenFirst) {
  SlotStack slots(64, 4);
  void* a = slots.Take();
  void* b = slots.Take();
  void* c = slots.Take();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  slots.Give(a);
  slots.Give(c);
  slots.Give(b);
  EXPECT_EQ(slots.Take(), b);
  EXPECT_EQ(slots.Take(), c);
  slots.Give(c);
  EXPECT_EQ(slots.Take(), c);
  EXPECT_EQ(slots.Take(), a);
  slots.Give(a);
  slots.Give(b);
  slots.Give(c);
}

// Past what it keeps, the oldest place goes back to the allocator and the newest stay.
TEST(SlotStackTest, KeepsTheNewestPlaces) {
  SlotStack slots(32, 2);
  void* a = slots.Take();
  void* b = slots.Take();
  void* c = slots.Take();
  slots.Give(a);
  slots.Give(b);
  slots.Give(c);
  EXPECT_EQ(slots.Take(), c);
  EXPECT_EQ(slots.Take(), b);
  slots.Give(b);
  slots.Give(c);
}

// No place is held by two takers at once, across threads.
TEST(SlotStackTest, APlaceHasOneHolderAtATime) {
  SlotStack slots(sizeof(std::uint64_t), 3);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 1; t <= 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto* place = static_cast<std::uint64_t*>(slots.Take());
        *place = t;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (*place != t) clashes.fetch_add(1);
        slots.Give(place);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
}  // namespace privhelper::linux_platform
