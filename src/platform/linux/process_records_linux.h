// Process records read from a /proc tree. Every read of one request goes through one
// descriptor of the process's directory (or files opened through it), so a process that
// ends mid-read (or whose pid is taken by another) makes the request fail instead of
// mixing two processes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/proc_parse.h"
#include "platform/linux/sys.h"
#include "platform/process_records.h"

namespace privhelper::linux_platform {

class LinuxProcessRecords final : public ProcessRecords {
 public:
  // `root` is "/proc" in the daemon, a fixture tree in tests. `kept_descriptors` bounds
  // the descriptors all threads together keep between requests (see below); by default
  // DefaultKeptDescriptors().
  explicit LinuxProcessRecords(std::string root, std::optional<int> kept_descriptors = std::nullopt);
  ~LinuxProcessRecords() override;

  // Three quarters of the soft descriptor limit, at most 6,144: under the unit's
  // LimitNOFILE=8192 that leaves 2,048 for the connections (256, each a socket and the
  // few descriptors a request opens) and the daemon's own.
  static int DefaultKeptDescriptors();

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

  // Each thread (a connection's) keeps the processes it was asked about: the /proc/PID
  // directory and, on a real /proc, the stat, status and own-thread stat files, read
  // again from their start at each request (the kernel makes their text anew), so a
  // process asked about again costs no path lookup, open or close. What a thread keeps
  // is the process it was opened for, never a later one with the same pid: once that
  // process is reaped every read through it fails (ESRCH), and a pid is given again only
  // after the reap. (A fixture tree's files would read on after removal, so there only
  // the directory is kept.) A read that fails so at a request's first use of a kept
  // process drops it and is made again through a fresh directory, which then answers
  // for whichever process has the pid. A request answers for one process from start to
  // end: once it has read through a process that then ends, its later reads fail with
  // ESRCH rather than open the pid again. The descriptors kept by all threads are
  // bounded by the reader's budget: a thread that needs more lets go of its least
  // recently asked processes, and reads without keeping when it holds none; the
  // process of the request at hand is always open. The daemon's main marks each
  // request's start (ConnectionHooks::before_request) and lets go of what was not
  // asked for lately whenever a connection waits for its peer (before_wait); what a
  // thread keeps goes when it ends.
  static void BeginRequest();
  // Lets go of the processes this thread was not asked about within `age`.
  static void ForgetProcessesNotAskedFor(std::chrono::nanoseconds age);
  // The same for the age a polling client leaves between its scans (10 s).
  static void ForgetUnaskedProcesses();
  // Lets go of everything this thread keeps.
  static void ForgetHeldProcess();
  // Descriptors kept by all threads for this reader now.
  int KeptDescriptors() const;

 private:
  struct Budget;
  // A process's directory and the files kept open for it, if any.
  struct RecordFiles;

  RecordClock Clock() const;
  // `read(files)` through the kept files of `pid`, or fresh ones that are then kept.
  template <typename Read>
  bool WithProcess(int pid, Read read) const;
  bool ReadBsdInfo(RecordFiles& files, ProcBsdInfo& out) const;
  bool ReadBsdInfo(RecordFiles& files, ProcBsdInfo& out, StatFields& stat, StatusFields& status) const;
  bool ReadTaskInfo(RecordFiles& files, ProcTaskInfo& out) const;
  bool ReadTaskInfo(RecordFiles& files, const StatFields& stat, const StatusFields* status,
                    ProcTaskInfo& out) const;
  bool ReadRusage(RecordFiles& files, RusageInfoV3& out) const;

  UniqueFd root_;
  bool keep_files_;           // the root is a real /proc, whose files fail once their process is reaped
  std::shared_ptr<Budget> budget_;
  std::uint64_t generation_;  // tells this reader's kept processes from another's
  std::uint64_t ticks_per_second_;
  std::uint64_t page_size_;
};

}  // namespace privhelper::linux_platform
