/*
 * Replaces the global operator new and delete with malloc and free, steered by atomics that all
 * threads share. Guard objects set that state when built and reset it when destroyed. It does not
 * nest: a second live guard of the same kind restarts the shared counter, and the first one
 * destroyed switches the effect off for both.
 */
#include "allocation/allocation_hooks.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace {
std::atomic<bool> g_track{false};
std::atomic<std::size_t> g_allocated{0};
std::atomic<std::size_t> g_fail_threshold{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> g_failures{0};
}  // namespace

void* operator new(std::size_t size) {
  // Checked before counting, so a refused request never adds to g_allocated.
  if (size >= g_fail_threshold.load(std::memory_order_relaxed)) {
    ++g_failures;
    throw std::bad_alloc();
  }
  if (g_track.load(std::memory_order_relaxed)) g_allocated += size;
  // malloc(0) may return null, which would look like a failure here.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// Frees subtract nothing: g_allocated is a running total, not the bytes in use.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace privhelper::testing {

AllocationTracking::AllocationTracking() {
  g_allocated = 0;
  g_track = true;
}
AllocationTracking::~AllocationTracking() { g_track = false; }
std::size_t AllocationTracking::allocated() const { return g_allocated; }

FailLargeAllocations::FailLargeAllocations(std::size_t threshold) {
  g_failures = 0;
  g_fail_threshold = threshold;
}
FailLargeAllocations::~FailLargeAllocations() {
  g_fail_threshold = std::numeric_limits<std::size_t>::max();
}
std::size_t FailLargeAllocations::failures() const { return g_failures; }

}  // namespace privhelper::testing
