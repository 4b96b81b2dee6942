// A scripted ProcessRecords: records each call, fills buffers and returns what a test
// sets.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/process_records.h"

namespace privhelper::testing {

struct RecordsCall {
  std::string name;
  int pid = 0;
  int flavor = 0;        // flavor; the descriptor for proc_pidfdinfo; sysctl: name[1]
  std::uint64_t arg = 0;  // proc_pidinfo's argument; sysctl: the capacity passed in
  int size = 0;           // buffer size; -1 when no buffer was passed
  bool operator==(const RecordsCall&) const = default;
};

// One scripted outcome of proc_pidfdinfo.
struct FdOutcome {
  int result = PROC_PIDFDVNODEPATHINFO_SIZE;
  int error = 0;
  std::string path;
};

class FakeProcessRecords final : public ProcessRecords {
 public:
  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int size) override {
    calls.push_back({"proc_pidinfo", pid, flavor, arg, buffer == nullptr ? -1 : size});
    if (flavor == PROC_PIDLISTFDS) {
      // A call that succeeds may leave errno as it likes: the scan must clear it itself.
      errno = kStaleErrno;
      if (buffer == nullptr) return list_size_result;
      const std::size_t n = std::min<std::size_t>(list_bytes.size(), static_cast<std::size_t>(size));
      if (n > 0) std::memcpy(buffer, list_bytes.data(), n);
      return list_result;
    }
    // The record's bytes are a pattern the test can recognise; a short return still
    // writes them, so a handler that sends them anyway is caught.
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(flavor * 16 + i);
    if (failing_pids.count(pid) != 0) return 0;
    return pidinfo_result;
  }

  int proc_pid_rusage(int pid, int flavor, void* buffer) override {
    // Whether the handler zero-filled the buffer is seen by what was in it on entry.
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    rusage_buffer_was_zero = true;
    for (int i = 0; i < RUSAGE_INFO_V3_SIZE; ++i) rusage_buffer_was_zero &= in[i] == 0;
    calls.push_back({"proc_pid_rusage", pid, flavor, 0, RUSAGE_INFO_V3_SIZE});
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (int i = 0; i < RUSAGE_INFO_V3_SIZE; i += 2) bytes[i] = static_cast<std::uint8_t>(i);
    return rusage_result;
  }

  int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int size) override {
    calls.push_back({"proc_pidfdinfo", pid, fd, static_cast<std::uint64_t>(flavor), size});
    errno_seen_at_call.push_back(errno);
    const auto found = fd_outcomes.find(fd);
    const FdOutcome outcome = found == fd_outcomes.end() ? FdOutcome{} : found->second;
    auto* bytes = static_cast<char*>(buffer);
    std::memset(bytes + VNODE_PATH_OFFSET, 'x', VNODE_PATH_CAPACITY);
    std::memcpy(bytes + VNODE_PATH_OFFSET, outcome.path.c_str(), outcome.path.size() + 1);
    if (outcome.error != 0) errno = outcome.error;
    return outcome.result;
  }

  int proc_name(int pid, char* buffer, std::uint32_t size) override {
    calls.push_back({"proc_name", pid, 0, 0, static_cast<int>(size)});
    std::memcpy(buffer, name.data(), std::min<std::size_t>(name.size(), size));
    return name_result;
  }

  int sysctl(const int* mib, std::uint32_t namelen, void* oldp, std::size_t* oldlenp) override {
    sysctl_names.emplace_back(mib, mib + namelen);
    calls.push_back({"sysctl", namelen == 3 ? mib[2] : 0, mib[1], *oldlenp, static_cast<int>(namelen)});
    if (namelen == 2 && mib[1] == KERN_ARGMAX) {
      if (argmax_result != 0) return argmax_result;
      std::memcpy(oldp, &argmax, sizeof argmax);
      *oldlenp = sizeof argmax;
      return 0;
    }
    if (procargs_result != 0) return procargs_result;
    if (!procargs.empty()) std::memcpy(oldp, procargs.data(), std::min(procargs.size(), *oldlenp));
    *oldlenp = procargs.size();
    return 0;
  }

  // Builds the descriptor list from (fd, type) pairs, with `extra` stray bytes after it.
  void SetList(const std::vector<std::pair<std::int32_t, std::uint32_t>>& entries, int extra = 0) {
    list_bytes.clear();
    for (const auto& [fd, type] : entries) {
      const auto* f = reinterpret_cast<const std::uint8_t*>(&fd);
      const auto* t = reinterpret_cast<const std::uint8_t*>(&type);
      list_bytes.insert(list_bytes.end(), f, f + 4);
      list_bytes.insert(list_bytes.end(), t, t + 4);
    }
    list_bytes.insert(list_bytes.end(), static_cast<std::size_t>(extra), 0xEE);
    list_size_result = static_cast<int>(list_bytes.size()) + 64;
    list_result = static_cast<int>(list_bytes.size());
  }

  std::vector<RecordsCall> calls;
  int pidinfo_result = 0;
  std::set<int> failing_pids;  // proc_pidinfo of these returns 0 (gone meanwhile)
  int rusage_result = 0;
  bool rusage_buffer_was_zero = false;
  int list_size_result = 0;
  int list_result = 0;
  std::vector<std::uint8_t> list_bytes;
  std::map<int, FdOutcome> fd_outcomes;
  std::vector<int> errno_seen_at_call;
  std::string name;
  int name_result = 0;
  int argmax_result = 0;
  std::int32_t argmax = 4096;
  int procargs_result = 0;
  std::vector<std::uint8_t> procargs;
  std::vector<std::vector<int>> sysctl_names;

  static constexpr int kStaleErrno = 1234;
};

}  // namespace privhelper::testing
