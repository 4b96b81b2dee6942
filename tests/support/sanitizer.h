// What a sanitizer runtime adds to a process of the test binary (and to the children
// it forks and then threads): ThreadSanitizer runs threads of its own (one or two seen)
// and holds a descriptor. Counts of a test child's threads and files allow for them.
#pragma once

namespace privhelper::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerThreads = 3;
inline constexpr unsigned kSanitizerDescriptors = 1;
#else
inline constexpr int kSanitizerThreads = 0;
inline constexpr unsigned kSanitizerDescriptors = 0;
#endif

}  // namespace privhelper::testing
