// A benchmark binary that links allocation_count.cpp replaces the global operator new
// with one that counts, so a benchmark can report heap allocations per operation.
#pragma once

namespace privhelper::bench {

// Allocations made through operator new so far, on any thread.
long AllocationCount();

}  // namespace privhelper::bench
