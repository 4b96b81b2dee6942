// What a sanitizer runtime adds to a process of the test binary (and to the children
// it forks and then threads): ThreadSanitizer runs threads of its own (one or two seen)
// and holds a descriptor. Counts of a test child's threads and files allow for them.
// It also defers an asynchronous signal's handler to the taking thread's next call
// into the runtime.
#pragma once

namespace privhelper::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerThreads = 3;
inline constexpr unsigned kSanitizerDescriptors = 1;
inline constexpr bool kDefersSignalHandlers = true;
#else
inline constexpr int kSanitizerThreads = 0;
inline constexpr unsigned kSanitizerDescriptors = 0;
inline constexpr bool kDefersSignalHandlers = false;
#endif

}  // namespace privhelper::testing
