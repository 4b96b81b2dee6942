// The status the host, processor and thread calls return.
#pragma once

namespace privhelper {

using kern_return_t = int;

inline constexpr kern_return_t kKernSuccess = 0;
inline constexpr kern_return_t kKernInvalidArgument = 4;
inline constexpr kern_return_t kKernFailure = 5;
inline constexpr kern_return_t kKernNoAccess = 8;

}  // namespace privhelper
