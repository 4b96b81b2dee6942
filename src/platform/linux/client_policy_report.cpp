/*
 * Both functions build the whole report in one string, print it with a single fputs, and turn the
 * report's verdict into an exit status, 0 or 1.
 */
#include "platform/linux/client_policy_report.h"

namespace privhelper::linux_platform {

int CheckClientFiles(const std::vector<std::string>& files, const PolicyDirectories& dirs, std::FILE* out) {
  std::string text;
  bool ok = true;
  if (files.empty()) {
    ok = policy::CheckReport(dirs.vendor, dirs.admin, LoadClientPolicy(dirs, SystemNameResolver()), text);
  } else {
    // The report call stands left of &&, so files after a bad one are still reported and a failure
    // sticks.
    for (const std::string& path : files) ok = policy::CheckReport(path, LoadClientFile(path, SystemNameResolver()), text) && ok;
  }
  std::fputs(text.c_str(), out);
  return ok ? 0 : 1;
}

int ShowClientPolicy(std::string_view builtin, const PolicyDirectories& dirs, std::FILE* out) {
  std::string text;
  const bool ok = policy::ShowReport(builtin, dirs.vendor, dirs.admin, LoadClientPolicy(dirs, SystemNameResolver()), text);
  std::fputs(text.c_str(), out);
  return ok ? 0 : 1;
}

}  // namespace privhelper::linux_platform
