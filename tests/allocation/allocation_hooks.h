// This test binary replaces the global operator new so a test can count what is
// allocated and make allocations fail. Nothing else may link these hooks: every other
// binary keeps the sanitizer's own new/delete checks.
#pragma once

#include <cstddef>

namespace privhelper::testing {

// Counts the bytes allocated, on any thread, while it lives.
class AllocationTracking {
 public:
  AllocationTracking();
  ~AllocationTracking();
  AllocationTracking(const AllocationTracking&) = delete;
  AllocationTracking& operator=(const AllocationTracking&) = delete;
  std::size_t allocated() const;
};

// While it lives, every allocation of at least `threshold` bytes, on any thread,
// throws std::bad_alloc. `failures()` counts them.
class FailLargeAllocations {
 public:
  explicit FailLargeAllocations(std::size_t threshold);
  ~FailLargeAllocations();
  FailLargeAllocations(const FailLargeAllocations&) = delete;
  FailLargeAllocations& operator=(const FailLargeAllocations&) = delete;
  std::size_t failures() const;
};

}  // namespace privhelper::testing
