#pragma once

#include "platform/process_control.h"

namespace privhelper::linux_platform {

class LinuxProcessControl final : public ProcessControl {
 public:
  int kill(int pid, int signal) override;
  int setpriority(int which, int who, int priority) override;
  int getpid() override;
};

}  // namespace privhelper::linux_platform
