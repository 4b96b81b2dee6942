#pragma once

#include <string_view>

namespace privhelper {

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // One line at notice priority.
  virtual void syslog_notice(std::string_view line) = 0;
};

}  // namespace privhelper
