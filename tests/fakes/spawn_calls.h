// The one journal the fakes of child processes, signal masks and files share, so a test
// sees the order of calls across them.
#pragma once

#include <string>
#include <vector>

namespace privhelper::testing {

struct SpawnCall {
  std::string name;
  std::vector<std::string> strings;
  std::vector<long> numbers;
  bool operator==(const SpawnCall&) const = default;
};
using SpawnCalls = std::vector<SpawnCall>;

}  // namespace privhelper::testing
