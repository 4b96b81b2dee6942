#pragma once

#include "platform/files_shell.h"

namespace privhelper::linux_platform {

class LinuxFilesAndShell final : public FilesAndShell {
 public:
  int access(const std::string& path, int mode) override;
  int unlink(const std::string& path) override;
  // The shell is started and waited for as pidfd_spawnp and waitid do it, so the
  // child-exit reaper can never collect it first.
  int system(const std::string& command_line) override;
};

}  // namespace privhelper::linux_platform
