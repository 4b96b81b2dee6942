#include "platform/linux/status_notifier.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>


namespace privhelper::linux_platform {

bool StatusNotifier::Start(std::function<std::string(const StatusSummary&)> line) {
  if (::getenv("NOTIFY_SOCKET") == nullptr || !line || started_.exchange(true)) return false;
  line_ = std::move(line);
  try {
    std::thread([this] { Run(); }).detach();
  } catch (...) {
    started_ = false;
    return false;
  }
  return true;
}

void StatusNotifier::Changed() {
  if (!started_.load(std::memory_order_relaxed) || dirty_.exchange(true)) return;
  std::lock_guard hold(lock_);
  wake_.notify_one();
}

void StatusNotifier::Run() {
  std::string sent;
  bool decaying = false;
  for (;;) {
    {
      std::unique_lock hold(lock_);
      // Denials leave the last minute and tool runs end without a request: while any
      // is counted, the line is looked at each second.
      if (decaying) {
        wake_.wait_for(hold, std::chrono::seconds(1), [this] { return dirty_.load(); });
      } else {
        wake_.wait(hold, [this] { return dirty_.load(); });
      }
      dirty_ = false;
    }
    const StatusSummary summary = summary_();
    decaying = summary.denials_last_minute > 0 || summary.tool_runs > 0;
    const std::string line = line_(summary);
    if (line != sent) {
      (void)sd_notify(0, ("STATUS=" + line).c_str());
      sent = line;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace privhelper::linux_platform
