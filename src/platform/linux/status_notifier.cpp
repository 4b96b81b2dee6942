#include "platform/linux/status_notifier.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/linux/service_manager.h"


namespace privhelper::linux_platform {

bool StatusNotifier::Start(std::function<std::string(const StatusSummary&)> line) {
  if (::getenv("NOTIFY_SOCKET") == nullptr || !line || started_.exchange(true)) return false;
  line_ = std::move(line);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (...) {
    started_ = false;
    return false;
  }
  return true;
}

StatusNotifier::~StatusNotifier() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StatusNotifier::Changed() {
  // Read before written: a flag already set costs its readers no cache line.
  if (!started_.load(std::memory_order_relaxed) || dirty_.load(std::memory_order_relaxed) || dirty_.exchange(true)) {
    return;
  }
  std::lock_guard hold(lock_);
  wake_.notify_one();
}

void StatusNotifier::Run() {
  std::string sent;
  bool decaying = false;
  std::unique_lock hold(lock_);
  for (;;) {
    // Denials leave the last minute and tool runs end without a request: while any is
    // counted, the line is looked at each second.
    const auto woken = [this] { return stopping_ || dirty_.load(); };
    if (decaying) {
      wake_.wait_for(hold, std::chrono::seconds(1), woken);
    } else {
      wake_.wait(hold, woken);
    }
    if (stopping_) return;
    dirty_ = false;
    hold.unlock();
    const StatusSummary summary = summary_();
    decaying = summary.denials_last_minute > 0 || summary.tool_runs > 0;
    const std::string line = line_(summary);
    if (line != sent) {
      (void)NotifyServiceManager("STATUS=" + line);
      sent = line;
    }
    hold.lock();
    // At most one line a second.
    if (wake_.wait_for(hold, std::chrono::seconds(1), [this] { return stopping_; })) return;
  }
}

}  // namespace privhelper::linux_platform
