#pragma once

#include "platform/system_log.h"

namespace privhelper::linux_platform {

// syslog(3) with the default identity and facility; optionally the same line on
// standard error, for tests and foreground runs.
class SyslogLog final : public SystemLog {
 public:
  explicit SyslogLog(bool also_stderr) : also_stderr_(also_stderr) {}
  void syslog(int priority, std::string_view message) override;

 private:
  bool also_stderr_;
};

}  // namespace privhelper::linux_platform
