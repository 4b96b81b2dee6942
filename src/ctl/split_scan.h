// A scan of the whole process table over a few connections at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <privhelper/client.h>

#include "privhelper_settings.h"

namespace privhelper::ctl {

// At most 4, and fewer than the daemon lets one user have waiting for admission (this
// process's first connection among them): no extra one is refused, or logged, for it.
inline constexpr std::size_t kMaxScanConnections =
    static_cast<std::size_t>(std::clamp(settings::MaxPendingPerUid - 1, 1, 4));

// How many connections a scan of `count` processes is worth with `processors` CPUs: one
// for a small table or a single CPU, at most kMaxScanConnections.
std::size_t ScanConnections(std::size_t count, unsigned processors);
// The CPUs this process may run on.
unsigned UsableProcessors();

// What main.Scan(pids) answers, the same records in the same order. The daemon answers
// one connection in order on one thread, so the pids are cut into `connections`
// contiguous slices: the first goes over `main`, each other over a connection of its own
// made with `options`, all at once. A slice whose connection fails in any way goes over
// `main` after the others, so a refused or busy extra connection costs time, never
// records.
Result<std::vector<TaskAllInfo>> ScanOverConnections(Client& main, const ClientOptions& options,
                                                     const std::vector<std::int32_t>& pids,
                                                     std::size_t connections);

}  // namespace privhelper::ctl
