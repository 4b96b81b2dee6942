// A clock that never sleeps and remembers every pause asked of it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace privhelper::testing {

class FakeClock final : public Clock {
 public:
  void usleep(std::uint32_t microseconds) override { pauses.push_back(microseconds); }
  std::vector<std::uint32_t> pauses;
};

}  // namespace privhelper::testing
