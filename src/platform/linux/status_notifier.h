// The status line the service manager shows (`systemctl status`): sd_notify STATUS=,
// sent from a thread of its own when the summary changes, at most once a second.
// Nothing is started when no service manager listens (NOTIFY_SOCKET unset).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/daemon_status.h"

namespace privhelper::linux_platform {

class StatusNotifier {
 public:
  explicit StatusNotifier(std::function<StatusSummary()> summary) : summary_(std::move(summary)) {}
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // `line` words the summary. False when there is no service manager to tell, or no
  // thread.
  bool Start(std::function<std::string(const StatusSummary&)> line);
  // Something the summary counts may have changed. Cheap: callable for every request.
  void Changed();

 private:
  void Run();

  std::function<StatusSummary()> summary_;
  std::function<std::string(const StatusSummary&)> line_;
  std::atomic<bool> started_{false};
  std::atomic<bool> dirty_{true};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  std::thread thread_;
};

}  // namespace privhelper::linux_platform
