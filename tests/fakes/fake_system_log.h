// A log that keeps its lines. A line at another priority than notice is kept with its
// priority in front, so a test that expects notice lines sees it.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_log.h"

namespace privhelper::testing {

class FakeLog final : public SystemLog {
 public:
  void syslog(int priority, std::string_view message) override {
    std::lock_guard hold(lock_);
    std::string line(message);
    if (priority != LOG_NOTICE_PRIORITY) line = "<" + std::to_string(priority) + ">" + line;
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard hold(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace privhelper::testing
