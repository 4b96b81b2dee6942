// Kernel records about a process: its information records, name, argument block and
// open descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

namespace privhelper {

// proc_pidinfo flavors.
inline constexpr int PROC_PIDLISTFDS = 1;
inline constexpr int PROC_PIDTASKALLINFO = 2;
inline constexpr int PROC_PIDTBSDINFO = 3;
inline constexpr int PROC_PIDTASKINFO = 4;
inline constexpr int PROC_PIDREGIONINFO = 7;
// Ours: PROC_PIDTASKALLINFO without the walk over the threads. The process's own times
// stand as its totals; the thread sums, switches and running count are 0.
inline constexpr int PROC_PIDTASKALLBRIEF = 64;
// Ours: a live view's row, without status (the costliest record file to make): the
// brief record with the owner of the process's directory as its effective uid and gid
// and statm's resident size; the fields only status holds are 0.
inline constexpr int PROC_PIDTASKALLVIEW = 65;
// proc_pidfdinfo flavor.
inline constexpr int PROC_PIDFDVNODEPATHINFO = 2;
// proc_pid_rusage flavor.
inline constexpr int RUSAGE_INFO_V3 = 3;

// Record sizes in bytes.
inline constexpr int PROC_PIDTBSDINFO_SIZE = 136;
inline constexpr int PROC_PIDTASKINFO_SIZE = 96;
inline constexpr int PROC_PIDTASKALLINFO_SIZE = 232;
inline constexpr int PROC_PIDREGIONINFO_SIZE = 96;
inline constexpr int RUSAGE_INFO_V3_SIZE = 232;
inline constexpr int PROC_PIDLISTFD_SIZE = 8;
inline constexpr int PROC_PIDFDVNODEPATHINFO_SIZE = 1200;

// Descriptor kinds in a PROC_PIDLISTFDS entry.
inline constexpr std::uint32_t PROX_FDTYPE_OTHER = 0;
inline constexpr std::uint32_t PROX_FDTYPE_VNODE = 1;
inline constexpr std::uint32_t PROX_FDTYPE_SOCKET = 2;
inline constexpr std::uint32_t PROX_FDTYPE_PSHM = 3;
inline constexpr std::uint32_t PROX_FDTYPE_PSEM = 4;
inline constexpr std::uint32_t PROX_FDTYPE_KQUEUE = 5;
inline constexpr std::uint32_t PROX_FDTYPE_PIPE = 6;

// Offset of the NUL-terminated path in a PROC_PIDFDVNODEPATHINFO record, and its room.
inline constexpr std::size_t VNODE_PATH_OFFSET = 176;
inline constexpr std::size_t VNODE_PATH_CAPACITY = 1024;

// sysctl names.
inline constexpr int CTL_KERN = 1;
inline constexpr int KERN_ARGMAX = 8;
inline constexpr int KERN_PROCARGS2 = 49;

// Errors are reported as the calls' manual pages say: the return value, and errno.
class ProcessRecords {
 public:
  virtual ~ProcessRecords() = default;

  // Writes the flavor's record for `pid` into `buffer` and returns the bytes written,
  // never more than `size`; 0 or less on failure. PROC_PIDLISTFDS with no buffer and
  // size 0 returns the bytes the list needs.
  virtual int proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer, int size) = 0;

  // Writes the 232-byte record into `buffer`: 0 when written, -1 on failure.
  virtual int proc_pid_rusage(int pid, int flavor, void* buffer) = 0;

  // Writes the descriptor's record; returns the bytes written. On failure it returns
  // less than the record size and sets errno.
  virtual int proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int size) = 0;

  // Writes the process's name, without terminator, and returns its length (never more
  // than `size`); 0 or less when no name is written.
  virtual int proc_name(int pid, char* buffer, std::uint32_t size) = 0;

  // On entry *oldlenp is the capacity of `oldp`; on success the bytes written. 0 on
  // success, -1 on failure.
  virtual int sysctl(const int* name, std::uint32_t namelen, void* oldp, std::size_t* oldlenp) = 0;
};

}  // namespace privhelper
