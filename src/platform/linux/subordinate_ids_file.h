// /etc/subuid as the daemon's shares read it (policy::SubordinateIds), trusted as the
// client policy files are: root's, writable by nobody else, no link. Read at start and
// on SIGHUP, with the policy files.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "policy/subordinate_ids.h"

namespace privhelper::linux_platform {

inline constexpr const char* kSubuidPath = "/etc/subuid";
// About 150,000 users' lines.
inline constexpr std::size_t kMaxSubuidSize = 4u << 20;

struct LoadedSubordinateIds {
  // False when the file is there but not trusted or not readable: a reload that finds
  // this keeps the table it has; at start there is none (every uid its own).
  bool ok = true;
  policy::SubordinateIds ids;  // empty when there is no file
  // One line each, naming the file (and the line) and why: what was not taken.
  std::vector<std::string> problems;
};

LoadedSubordinateIds LoadSubordinateIds(const policy::IdResolver& resolve,
                                        const std::string& path = kSubuidPath);

}  // namespace privhelper::linux_platform
