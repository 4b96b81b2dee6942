#include "platform/linux/client_policy_report.h"

#include <privhelper/text.h>

namespace privhelper::linux_platform {
namespace {

std::string Describe(const policy::ClientEntry& entry) {
  return "Require = " + EscapeText(entry.requirement) + "; Commands: " + entry.grant.Describe() +
         (entry.polkit ? " (each set as polkit allows)" : "");
}

}  // namespace

int CheckClientFiles(const std::vector<std::string>& files, const PolicyDirectories& dirs, std::FILE* out) {
  if (files.empty()) {
    const LoadedPolicy loaded = LoadClientPolicy(dirs, SystemNameResolver());
    for (const PolicyClient& client : loaded.clients) {
      std::fprintf(out, "%s: ok: %s\n", EscapeText(client.path).c_str(), Describe(client.entry).c_str());
    }
    for (const std::string& path : loaded.masked) std::fprintf(out, "%s: masked\n", EscapeText(path).c_str());
    for (const std::string& problem : loaded.problems) std::fprintf(out, "%s\n", EscapeText(problem).c_str());
    // Said even when there is nothing to judge: an empty answer reads as "all is well".
    std::fprintf(out, "checked %s, then %s: %zu usable, %zu masked, %zu admitting nobody%s\n",
                 EscapeText(dirs.vendor).c_str(), EscapeText(dirs.admin).c_str(), loaded.clients.size(),
                 loaded.masked.size(), loaded.problems.size(), loaded.ok ? "" : "; a directory could not be read");
    return loaded.problems.empty() && loaded.ok ? 0 : 1;
  }
  int status = 0;
  for (const std::string& path : files) {
    const CheckedFile checked = LoadClientFile(path, SystemNameResolver());
    if (checked.masked) {
      std::fprintf(out, "%s: masked\n", EscapeText(path).c_str());
    } else if (checked.entry) {
      std::fprintf(out, "%s: ok: %s\n", EscapeText(path).c_str(), Describe(*checked.entry).c_str());
    } else {
      std::fprintf(out, "%s: %s\n", EscapeText(path).c_str(), EscapeText(checked.problem).c_str());
      status = 1;
    }
  }
  return status;
}

int ShowClientPolicy(std::string_view builtin, const PolicyDirectories& dirs, std::FILE* out) {
  std::fprintf(out, "built-in: Require = %s; Commands: all\n", EscapeText(builtin).c_str());
  std::fprintf(out, "directories: %s, then %s (overrides and masks by name)\n", EscapeText(dirs.vendor).c_str(),
               EscapeText(dirs.admin).c_str());
  const LoadedPolicy loaded = LoadClientPolicy(dirs, SystemNameResolver());
  for (const PolicyClient& client : loaded.clients) {
    std::fprintf(out, "%s: %s\n", EscapeText(client.path).c_str(), Describe(client.entry).c_str());
  }
  for (const std::string& path : loaded.masked) std::fprintf(out, "%s: masked\n", EscapeText(path).c_str());
  for (const std::string& problem : loaded.problems) std::fprintf(out, "%s\n", EscapeText(problem).c_str());
  return loaded.problems.empty() ? 0 : 1;
}

}  // namespace privhelper::linux_platform
