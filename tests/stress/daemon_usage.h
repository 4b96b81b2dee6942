// A daemon watched from outside, for the stress programs: its descriptors, threads,
// memory and children as /proc shows them, and the client policy it is started with.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/text_files.h"

namespace privhelper::stress {

struct Usage {
  long fds = 0;
  long threads = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
  long children = 0;
  long zombies = 0;
};

inline long StatusField(const std::string& status, const char* name) {
  const std::size_t at = status.find(std::string(name) + ":");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(name) + 1, nullptr, 10);
}

inline Usage Measure(pid_t pid, bool with_children) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++u.fds;
  }
  const std::string status = testing::ReadFile(dir + "/status");
  u.threads = StatusField(status, "Threads");
  u.rss_kib = StatusField(status, "VmRSS");
  u.hwm_kib = StatusField(status, "VmHWM");
  if (with_children) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = testing::ReadFile(entry.path().string() + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid != pid) continue;
      ++u.children;
      if (state == 'Z') ++u.zombies;
    }
  }
  return u;
}

// The usage of a daemon just started, once its descriptors and threads stop changing
// (three readings 100 ms apart agree): it makes the threads it idles with after its
// socket appears. The last reading after 10 s otherwise.
inline Usage SettledUsage(pid_t pid, bool with_children) {
  Usage last = Measure(pid, with_children);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int same = 0; same < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Usage now = Measure(pid, with_children);
    same = now.fds == last.fds && now.threads == last.threads ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The most of each figure while it runs, measured every 100 ms (children every tenth
// time, when asked: a walk of /proc).
class PeakWatch {
 public:
  PeakWatch(pid_t pid, bool with_children) : thread_([this, pid, with_children] {
    for (int tick = 0;; ++tick) {
      const Usage now = Measure(pid, with_children && tick % 10 == 0);
      std::unique_lock hold(lock_);
      peak_.fds = std::max(peak_.fds, now.fds);
      peak_.threads = std::max(peak_.threads, now.threads);
      peak_.rss_kib = std::max(peak_.rss_kib, now.rss_kib);
      peak_.zombies = std::max(peak_.zombies, now.zombies);
      peak_.children = std::max(peak_.children, now.children);
      if (wake_.wait_for(hold, std::chrono::milliseconds(100), [this] { return stop_; })) return;
    }
  }) {}
  ~PeakWatch() { Stop(); }
  // Ends the watch; the peaks seen so far.
  Usage Stop() {
    {
      std::lock_guard hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by lock_
  Usage peak_;         // guarded by lock_ while the thread runs
  std::thread thread_;
};

// Client policy directories for a daemon under test, removed with the object. Policy
// is read only from directories no one but root can write, up to the root: under /run,
// not /tmp.
class PolicyDirs {
 public:
  explicit PolicyDirs(const std::string& name) {
    std::string path = "/run/" + name + "-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return;
    root_ = path;
    std::error_code error;
    std::filesystem::create_directories(vendor(), error);
    std::filesystem::create_directories(admin(), error);
  }
  ~PolicyDirs() {
    std::error_code error;
    if (!root_.empty()) std::filesystem::remove_all(root_, error);
  }
  PolicyDirs(const PolicyDirs&) = delete;
  PolicyDirs& operator=(const PolicyDirs&) = delete;

  bool made() const { return !root_.empty(); }
  std::string vendor() const { return root_ + "/vendor-clients"; }
  std::string admin() const { return root_ + "/admin-clients"; }
  // A client file in the vendor directory.
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(vendor() + "/" + name) << text;
  }
  std::vector<std::string> DaemonArguments() const {
    return {"--vendor-clients=" + vendor(), "--admin-clients=" + admin()};
  }

 private:
  std::string root_;
};

}  // namespace privhelper::stress
