// Fake of the files-and-shell interface: a set of existing paths, scripted shell
// statuses, every call recorded in the shared journal.
#pragma once

#include <cerrno>
#include <set>
#include <string>

#include "fakes/spawn_calls.h"
#include "platform/files_shell.h"

namespace privhelper::testing {

class FakeFilesAndShell final : public FilesAndShell {
 public:
  explicit FakeFilesAndShell(SpawnCalls& journal) : calls(journal) {}

  int access(const std::string& path, int mode) override {
    calls.push_back({"access", {path}, {mode}});
    return existing.count(path) != 0 ? 0 : (errno = ENOENT, -1);
  }
  int unlink(const std::string& path) override {
    calls.push_back({"unlink", {path}, {}});
    return existing.erase(path) != 0 ? 0 : (errno = ENOENT, -1);
  }
  int system(const std::string& command_line) override {
    calls.push_back({"system", {command_line}, {}});
    return system_result;
  }

  SpawnCalls& calls;
  std::set<std::string> existing;
  int system_result = 0;
};

}  // namespace privhelper::testing
