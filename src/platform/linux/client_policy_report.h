// What `privhelperd --check-clients` and `--show-clients` print (privhelperctl policy
// check and show run them): the files judged by the daemon's own loader.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/client_policy_files.h"

namespace privhelper::linux_platform {

// Each file (or, with none, both directories) as the daemon would take it: one line
// per file, "PATH: ok: ..." or "PATH: masked" or "PATH: line N: why"; with none, a last
// line names the directories and counts what they hold. 0 when every
// file is usable (or masked), 1 otherwise.
int CheckClientFiles(const std::vector<std::string>& files, const PolicyDirectories& dirs, std::FILE* out);

// The built-in requirement, then what the directories' files admit now, the masked
// names and the files that admit nobody. 0, or 1 when a file admits nobody.
int ShowClientPolicy(std::string_view builtin, const PolicyDirectories& dirs, std::FILE* out);

}  // namespace privhelper::linux_platform
