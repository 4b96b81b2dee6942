// The byte layouts of the process records that clients decode: little-endian, natural
// alignment, no padding unless stated. docs/records.md says where each field comes from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process_records.h"

namespace privhelper::wire {

// Status values of ProcBsdInfo::status.
inline constexpr std::uint32_t kStatusIdle = 1;
inline constexpr std::uint32_t kStatusRun = 2;
inline constexpr std::uint32_t kStatusSleep = 3;
inline constexpr std::uint32_t kStatusStopped = 4;
inline constexpr std::uint32_t kStatusZombie = 5;

// Twelve 32-bit words (48 bytes), 16 + 32 bytes of text and six more words end at 120, a multiple
// of 8, so start_sec needs no padding before it and the total is 136.
struct ProcBsdInfo {
  // reserved keeps comm at offset 48. Without it comm would move to 44, yet padding before
  // start_sec would bring that field back to 120, so both asserts would still hold.
  std::uint32_t flags, status, xstatus, pid, ppid, uid, gid, ruid, rgid, svuid, svgid, reserved;
  char comm[16];
  char name[32];
  std::uint32_t nfiles, pgid, pjobc, tdev, tpgid;
  std::int32_t nice;
  std::uint64_t start_sec, start_usec;
};
static_assert(sizeof(ProcBsdInfo) == PROC_PIDTBSDINFO_SIZE);
static_assert(offsetof(ProcBsdInfo, start_sec) == 120);

// The 64-bit fields come first, so no gap arises: 6 * 8 + 12 * 4 = 96 bytes.
struct ProcTaskInfo {
  std::uint64_t virtual_size, resident_size, total_user, total_system, threads_user,
      threads_system;
  std::int32_t policy, faults, pageins, cow_faults, messages_sent, messages_received,
      syscalls_mach, syscalls_unix, csw, threadnum, numrunning, priority;
};
static_assert(sizeof(ProcTaskInfo) == PROC_PIDTASKINFO_SIZE);

struct ProcTaskAllInfo {
  ProcBsdInfo bsd;
  ProcTaskInfo task;
};
static_assert(sizeof(ProcTaskAllInfo) == PROC_PIDTASKALLINFO_SIZE);
// The first part is 136 bytes, a multiple of 8, so task follows it directly and the whole is 136 +
// 96 = 232.
static_assert(offsetof(ProcTaskAllInfo, task) == PROC_PIDTBSDINFO_SIZE);

// Protection bits.
inline constexpr std::uint32_t kProtRead = 1;
// Protection bits combine: readable and writable is 1 | 2 = 3, readable and executable is 1 | 4 =
// 5.
inline constexpr std::uint32_t kProtWrite = 2;
inline constexpr std::uint32_t kProtExecute = 4;

// Inheritance, share mode and behavior values.
inline constexpr std::uint32_t kInheritShare = 0;
inline constexpr std::uint32_t kInheritCopy = 1;
inline constexpr std::uint32_t kInheritNone = 2;
inline constexpr std::uint32_t kSharePrivate = 2;
inline constexpr std::uint32_t kShareShared = 4;
inline constexpr std::uint32_t kBehaviorDefault = 0;
inline constexpr std::uint32_t kBehaviorRandom = 1;
inline constexpr std::uint32_t kBehaviorSequential = 2;

// Four words put offset at 16, and the fourteen words after it run from 24 to 80, where address is
// already aligned.
struct ProcRegionInfo {
  std::uint32_t protection, max_protection, inheritance, flags;
  std::uint64_t offset;
  std::uint32_t behavior, user_wired_count, user_tag, pages_resident, pages_shared_now_private,
      pages_swapped_out, pages_dirtied, ref_count, shadow_depth, share_mode,
      private_pages_resident, shared_pages_resident, obj_id, depth;
  std::uint64_t address, size;
};
static_assert(sizeof(ProcRegionInfo) == PROC_PIDREGIONINFO_SIZE);
static_assert(offsetof(ProcRegionInfo, address) == 80);

// The 16 uuid bytes and 27 counters of 8 bytes make 16 + 216 = 232.
struct RusageInfoV3 {
  std::uint8_t uuid[16];
  std::uint64_t user_time, system_time, pkg_idle_wkups, interrupt_wkups, pageins, wired_size,
      resident_size, phys_footprint, proc_start_abstime, proc_exit_abstime, child_user_time,
      child_system_time, child_pkg_idle_wkups, child_interrupt_wkups, child_pageins,
      child_elapsed_abstime, diskio_bytesread, diskio_byteswritten, cpu_time_qos_default,
      cpu_time_qos_maintenance, cpu_time_qos_background, cpu_time_qos_utility,
      cpu_time_qos_legacy, cpu_time_qos_user_initiated, cpu_time_qos_user_interactive,
      billed_system_time, serviced_system_time;
};
static_assert(sizeof(RusageInfoV3) == RUSAGE_INFO_V3_SIZE);

struct ProcFdInfo {
  std::int32_t fd;
  std::uint32_t type;
};
static_assert(sizeof(ProcFdInfo) == PROC_PIDLISTFD_SIZE);

// Vnode types of VnodeInfo::type.
inline constexpr std::int32_t kVnodeNone = 0;
inline constexpr std::int32_t kVnodeRegular = 1;
inline constexpr std::int32_t kVnodeDirectory = 2;
inline constexpr std::int32_t kVnodeBlock = 3;
inline constexpr std::int32_t kVnodeCharacter = 4;
inline constexpr std::int32_t kVnodeLink = 5;
inline constexpr std::int32_t kVnodeSocket = 6;
inline constexpr std::int32_t kVnodeFifo = 7;

// Open-mode bits of ProcFileInfo::open_flags.
inline constexpr std::uint32_t kOpenRead = 1;
// Read and write together is 1 | 2 = 3. These are not the O_RDONLY, O_WRONLY and O_RDWR values (0,
// 1, 2), so open(2) flags need translating first.
inline constexpr std::uint32_t kOpenWrite = 2;

struct ProcFileInfo {
  std::uint32_t open_flags, status;
  std::int64_t offset;
  std::int32_t type;
  std::uint32_t guard_flags;
};
static_assert(sizeof(ProcFileInfo) == 24);

struct VinfoStat {
  std::uint32_t dev;
  // The two 16-bit fields share one word, which puts ino at offset 8.
  std::uint16_t mode, nlink;
  std::uint64_t ino;
  std::uint32_t uid, gid;
  std::int64_t atime, atime_nsec, mtime, mtime_nsec, ctime, ctime_nsec, birthtime,
      birthtime_nsec, size, blocks;
  std::int32_t blksize;
  std::uint32_t flags, gen, rdev;
  std::int64_t spare[2];
};
static_assert(sizeof(VinfoStat) == 136);

struct VnodeInfo {
  VinfoStat stat;
  // pad holds fsid at 144. Without it fsid would start at 140, while tail padding would still
  // round the struct up to 152, so the size assert would not notice.
  std::int32_t type, pad;
  std::int32_t fsid[2];
};
static_assert(sizeof(VnodeInfo) == 152);

// path starts at 24 + 152 = 176, straight after the two fixed parts.
struct VnodeFdInfoWithPath {
  ProcFileInfo pfi;
  VnodeInfo vi;
  char path[VNODE_PATH_CAPACITY];
};
static_assert(sizeof(VnodeFdInfoWithPath) == PROC_PIDFDVNODEPATHINFO_SIZE);
static_assert(offsetof(VnodeFdInfoWithPath, path) == VNODE_PATH_OFFSET);

}  // namespace privhelper::wire
