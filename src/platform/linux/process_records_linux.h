// Process records read from a /proc tree. Every read of one request goes through one
// descriptor of the process's directory, so a process that ends mid-read (or whose pid
// is taken by another) makes the request fail instead of mixing two processes.
#pragma once

#include <string>

#include "platform/linux/proc_parse.h"
#include "platform/linux/sys.h"
#include "platform/process_records.h"

namespace privhelper::linux_platform {

class LinuxProcessRecords final : public ProcessRecords {
 public:
  // `root` is "/proc" in the daemon, a fixture tree in tests.
  explicit LinuxProcessRecords(std::string root);

  int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int size) override;
  int proc_pid_rusage(int pid, int flavor, void* buffer) override;
  int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int size) override;
  int proc_name(int pid, char* buffer, std::uint32_t size) override;
  int sysctl(const int* name, std::uint32_t namelen, void* oldp, std::size_t* oldlenp) override;

  // The parts of the records, each from an open process directory. Public for the
  // readers' own tests.
  bool ReadBsdInfo(int dir, ProcBsdInfo& out) const;
  bool ReadTaskInfo(int dir, ProcTaskInfo& out) const;
  // The same with the process's stat (and status) already read, as "taskallinfo" has
  // them.
  bool ReadBsdInfo(int dir, ProcBsdInfo& out, StatFields& stat, StatusFields& status) const;
  bool ReadTaskInfo(int dir, const StatFields& stat, const StatusFields* status,
                    ProcTaskInfo& out) const;
  bool ReadRegionInfo(int dir, std::uint64_t address, ProcRegionInfo& out) const;
  bool ReadRusage(int dir, RusageInfoV3& out) const;
  // Bytes of the list written, or needed when `entries` is null; -1 on failure.
  int ListDescriptors(int dir, ProcFdInfo* entries, int capacity) const;
  // errno-style failure: 0 on success.
  int ReadVnodePath(int dir, int fd, VnodeFdInfoWithPath& out) const;
  // Bytes of the argument block, or -1 with errno set.
  long ReadArgumentBlock(int dir, char* buffer, std::size_t capacity) const;

  // The process's directory; invalid with errno ESRCH when there is no such process.
  UniqueFd OpenProcess(int pid) const;

  // Each thread holds the directory of the last process it read, so that consecutive
  // requests about one process open it once. A held directory is the process it was
  // opened for, never a later one with the same pid: once that process is reaped every
  // read through it fails, and a pid is given again only after the reap. A read that
  // fails so drops it and is made again through a fresh directory. The daemon lets it
  // go whenever the connection waits for its peer.
  static void ForgetHeldProcess();

 private:
  RecordClock Clock() const;
  // `read(dir)` through the held directory of `pid`, or a fresh one that is then held.
  template <typename Read>
  bool WithProcess(int pid, Read read) const;

  UniqueFd root_;
  std::uint64_t generation_;  // tells this reader's held directory from another's
  std::uint64_t ticks_per_second_;
  std::uint64_t page_size_;
};

}  // namespace privhelper::linux_platform
