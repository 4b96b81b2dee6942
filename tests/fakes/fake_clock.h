// A clock that never sleeps and remembers every pause asked of it.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/clock.h"

namespace privhelper::testing {

class FakeClock final : public Clock {
 public:
  int usleep(std::uint32_t usec) override {
    pauses.push_back(usec);
    return 0;
  }
  std::vector<std::uint32_t> pauses;
};

}  // namespace privhelper::testing
