#pragma once

#include <string_view>

namespace privhelper {

// syslog's `priority`: normal but significant.
inline constexpr int LOG_NOTICE_PRIORITY = 5;

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  // One line, taken as it is (never as a format).
  virtual void syslog(int priority, std::string_view message) = 0;
};

}  // namespace privhelper
