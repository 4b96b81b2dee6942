// The file tests, deletions and shell runs of the legacy removal.
#pragma once

#include <string>

namespace privhelper {

// access's `mode`: existence only.
inline constexpr int F_OK_MODE = 0;

class FilesAndShell {
 public:
  virtual ~FilesAndShell() = default;
  // 0 when the path is accessible as `mode` asks, -1 with errno set otherwise.
  virtual int access(const std::string& path, int mode) = 0;
  // 0 when deleted, -1 with errno set otherwise.
  virtual int unlink(const std::string& path) = 0;
  // Runs the line through /bin/sh -c and waits for it with the child-exit signal
  // blocked in the calling thread. The wait status, or -1 when no shell was started.
  virtual int system(const std::string& command_line) = 0;
};

}  // namespace privhelper
