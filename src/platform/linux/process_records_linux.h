// Process records read from a /proc tree. Every read of one request goes through one
// descriptor of the process's directory (or files opened through it), so a process that
// ends mid-read (or whose pid is taken by another) makes the request fail instead of
// mixing two processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "inspect/kept_processes.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/sys.h"
#include "platform/process_records.h"

namespace privhelper::linux_platform {

// What a session keeps of a process: its directory and, on a real /proc, the record
// files read through it.
enum KeptFile { kStatFile, kStatusFile, kThreadStatFile, kStatmFile, kKeptFiles };
struct KeptFiles {
  UniqueFd dir;
  UniqueFd files[kKeptFiles];
  explicit operator bool() const { return static_cast<bool>(dir); }
};
using KeptTable = inspect::KeptProcesses<KeptFiles>;

// Wall-clock nanoseconds at boot, the same at every call while the clock keeps its time.
std::uint64_t BootWallTime();

class LinuxProcessRecords final : public ProcessRecords {
 public:
  // `root` is "/proc" in the daemon, a fixture tree in tests. `kept_descriptors` bounds
  // the descriptors all sessions together keep between requests (see below), by default
  // DefaultKeptDescriptors(); each user but root may hold a quarter of it.
  explicit LinuxProcessRecords(std::string root, std::optional<int> kept_descriptors = std::nullopt);
  // The same, charging `budget`, which outlives the reader.
  LinuxProcessRecords(std::string root, inspect::KeptBudget& budget);
  // Every session must have ended.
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

  // Each connection keeps the processes it was asked about in a session of its own:
  // the /proc/PID directory and, on a real /proc, the stat, status and own-thread stat
  // files, read again from their start at each request (the kernel makes their text
  // anew), so a process asked about again costs no path lookup, open or close. What a
  // session keeps is the process it was opened for, never a later one with the same
  // pid: once that process is reaped every read through it fails (ESRCH), and a pid is
  // given again only after the reap. (A fixture tree's files would read on after
  // removal, so there only the directory is kept.) A read that fails so at a request's
  // first use of a kept process drops it and is made again through a fresh directory,
  // which then answers for whichever process has the pid. The rules (the budget and
  // each user's share, eviction, the expiry, what one request spans) are those of
  // inspect::KeptProcesses.
  //
  // A session is opened and destroyed on its connection's thread; while it lives, this
  // reader's reads on that thread go through it. Reads on a thread with no session keep
  // nothing. The reader's sweeper thread gives back what each session was not asked
  // for within kKeptExpiry, whatever the session's thread is doing.
  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    void BeginRequest() { table_.BeginRequest(); }
    void EndRequest() { table_.EndRequest(); }
    // Lets go of everything it keeps.
    void Forget() { table_.Clear(); }

   private:
    friend class LinuxProcessRecords;
    Session(LinuxProcessRecords& records, std::uint32_t uid);
    LinuxProcessRecords& records_;
    KeptTable table_;
    Session* covered_;  // the session this thread served before this one
  };
  // The gap a polling client leaves between its scans.
  static constexpr std::chrono::seconds kKeptExpiry{10};

  // A session charged to `uid`, served by the calling thread.
  std::unique_ptr<Session> OpenSession(std::uint32_t uid);
  // What the sweeper does, as if `ahead` had passed: every session lets go of what it
  // was not asked for within the expiry.
  void ExpireKept(std::chrono::nanoseconds ahead = {});
  // Descriptors all sessions of this reader keep now.
  int KeptDescriptors() const;

 private:
  // A process's directory and the files kept open for it, if any.
  struct RecordFiles;

  LinuxProcessRecords(UniqueFd root, std::shared_ptr<inspect::KeptBudget> budget);
  void StartSweeper();
  Session* CurrentSession() const;
  RecordClock Clock() const;
  // `read(files)` through the kept files of `pid`, or fresh ones that are then kept.
  template <typename Read>
  bool WithProcess(int pid, Read read) const;
  bool ReadBsdInfo(RecordFiles& files, ProcBsdInfo& out) const;
  bool ReadViewRow(RecordFiles& files, ProcTaskAllInfo& out) const;
  bool ReadBsdInfo(RecordFiles& files, ProcBsdInfo& out, StatFields& stat, StatusFields& status) const;
  bool ReadTaskInfo(RecordFiles& files, ProcTaskInfo& out) const;
  bool ReadTaskInfo(RecordFiles& files, const StatFields& stat, const StatusFields* status,
                    ProcTaskInfo& out) const;
  bool ReadRusage(RecordFiles& files, RusageInfoV3& out) const;

  UniqueFd root_;
  bool keep_files_;  // the root is a real /proc, whose files fail once their process is reaped
  std::shared_ptr<inspect::KeptBudget> budget_;
  inspect::KeptTables<KeptFiles> tables_;
  std::uint64_t ticks_per_second_;
  std::uint64_t page_size_;
  std::mutex sweeper_lock_;
  std::condition_variable sweeper_wake_;
  bool stopping_ = false;  // guarded by sweeper_lock_
  std::thread sweeper_;
};

}  // namespace privhelper::linux_platform
