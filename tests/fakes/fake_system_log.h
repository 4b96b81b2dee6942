// A log that keeps its lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_log.h"

namespace privhelper::testing {

class FakeLog final : public SystemLog {
 public:
  void syslog_notice(std::string_view line) override {
    std::lock_guard hold(lock_);
    lines_.emplace_back(line);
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
