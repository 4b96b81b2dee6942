// privhelper-power's reads: powercap zones, /proc/stat and cpufreq, relative to a root
// directory descriptor (the real root, or a fixture tree in tests).
#pragma once

#include "power/power_sample.h"

namespace privhelper::power {

// Everything a sample needs at one moment. `with_frequencies` for the end of a sample.
Snapshot ReadSnapshot(int root_fd, bool with_frequencies);

}  // namespace privhelper::power
