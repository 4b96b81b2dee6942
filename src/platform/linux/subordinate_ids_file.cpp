/*
 * Reads the file whole and parses it into a table, turning each line the parser ignored into a
 * problem that leaves ok true.
 */
#include "platform/linux/subordinate_ids_file.h"

#include "platform/linux/client_policy_files.h"

namespace privhelper::linux_platform {

LoadedSubordinateIds LoadSubordinateIds(const policy::IdResolver& resolve, const std::string& path) {
  LoadedSubordinateIds loaded;
  TrustedText read = ReadTrustedFile(path, kMaxSubuidSize);
  if (!read.text) {
    // A missing file gives ok, no problems and an empty table; other failed reads clear ok.
    if (!read.missing) {
      loaded.ok = false;
      loaded.problems.push_back(path + ": " + read.problem);
    }
    return loaded;
  }
  loaded.ids = policy::SubordinateIds::Parse(*read.text, resolve);
  for (const policy::SubordinateIds::Ignored& line : loaded.ids.ignored()) {
    loaded.problems.push_back(path + " line " + std::to_string(line.line) + ": " + line.reason);
  }
  return loaded;
}

}  // namespace privhelper::linux_platform
