#include "platform/linux/process_control_linux.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

static_assert(PRIO_PROCESS == PRIO_PROCESS_WHICH);

// Held while the daemon renices itself and while a new thread of it takes its nice
// value: a thread that starts during the walk either is listed after it has taken the
// old value, or takes the new one.
std::mutex& OwnNiceLock() {
  static std::mutex lock;
  return lock;
}

int SetOneThread(int tid, int priority) {
  // With PRIO_PROCESS, Linux applies the value to the one thread whose id is given.
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), priority) == 0) return 0;
  return errno != 0 ? errno : EPERM;
}

// The numeric entries of the task directory, read again from its start each time.
bool ListTaskDirectory(DIR* dir, std::vector<int>& tids) {
  tids.clear();
  ::rewinddir(dir);
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<int> tid = ParseInteger<int>(entry->d_name);
    if (tid && *tid > 0) tids.push_back(*tid);
  }
  return errno == 0;
}

int SetTaskDirectoryPriority(const std::string& task_path, int priority) {
  UniqueFd fd = OpenAt(AT_FDCWD, task_path.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return -1;
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return -1;
  (void)fd.release();  // the stream owns it now
  const int outcome = SetThreadGroupPriority(
      [dir](std::vector<int>& tids) { return ListTaskDirectory(dir, tids); },
      [priority](int tid) { return SetOneThread(tid, priority); });
  ::closedir(dir);
  return outcome;
}

}  // namespace

int SetThreadGroupPriority(const ListThreads& list, const SetThread& set) {
  std::set<int> done;
  std::vector<int> tids;
  bool refused = false;
  bool any_set = false;
  for (int pass = 0; pass < kMaxThreadPasses; ++pass) {
    if (!list(tids)) return -1;
    bool found_new = false;
    for (const int tid : tids) {
      if (!done.insert(tid).second) continue;
      found_new = true;
      const int error = set(tid);
      if (error == 0) {
        any_set = true;
      } else if (error != ESRCH) {
        refused = true;
      }
    }
    if (!found_new) return any_set && !refused ? 0 : -1;
  }
  return -1;
}

int LinuxProcessControl::kill(int pid, int signal) { return ::kill(pid, signal) == 0 ? 0 : -1; }

int LinuxProcessControl::setpriority(int which, int who, int priority) {
  if (which != PRIO_PROCESS_WHICH) {
    return ::setpriority(static_cast<__priority_which_t>(which), static_cast<id_t>(who), priority) == 0
               ? 0
               : -1;
  }
  if (who < 0) return -1;
  if (who == 0 || who == ::getpid()) {
    std::lock_guard hold(OwnNiceLock());
    return SetTaskDirectoryPriority("/proc/self/task", priority);
  }
  return SetTaskDirectoryPriority("/proc/" + std::to_string(who) + "/task", priority);
}

int LinuxProcessControl::getpid() { return ::getpid(); }

void AdoptDaemonNice() {
  std::lock_guard hold(OwnNiceLock());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, 0, nice);
}

}  // namespace privhelper::linux_platform
