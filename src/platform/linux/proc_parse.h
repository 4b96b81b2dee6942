// Pure parsers of /proc text and the conversions into records: no file access, so
// they run on strings and fixture trees alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "wire/proc_records.h"

namespace privhelper::linux_platform {

// The record layouts the readers fill.
using wire::ProcBsdInfo, wire::ProcFdInfo, wire::ProcRegionInfo, wire::ProcTaskAllInfo,
    wire::ProcTaskInfo, wire::RusageInfoV3, wire::VinfoStat, wire::VnodeFdInfoWithPath;
using wire::kStatusRun, wire::kStatusSleep, wire::kStatusStopped, wire::kStatusZombie;
using wire::kProtExecute, wire::kProtRead, wire::kProtWrite;
using wire::kBehaviorDefault, wire::kBehaviorRandom, wire::kBehaviorSequential;
using wire::kInheritCopy, wire::kInheritNone, wire::kInheritShare;
using wire::kSharePrivate, wire::kShareShared;
using wire::kOpenRead, wire::kOpenWrite;
using wire::kVnodeBlock, wire::kVnodeCharacter, wire::kVnodeDirectory, wire::kVnodeFifo,
    wire::kVnodeLink, wire::kVnodeNone, wire::kVnodeRegular, wire::kVnodeSocket;

// /proc/PID/stat. The name sits in parentheses and may hold anything, ")" and " (" too:
// it runs from the first "(" to the last ")".
struct StatFields {
  std::string_view name;
  char state = 0;
  std::int64_t pid = 0, ppid = 0, pgrp = 0, session = 0, tty_nr = 0, tpgid = 0;
  std::uint64_t flags = 0, minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0;
  std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
  std::int64_t priority = 0, nice = 0, num_threads = 0;
  std::uint64_t starttime = 0;  // clock ticks after boot
  std::uint64_t vsize = 0;      // bytes
  std::int64_t rss = 0;         // pages
  std::uint64_t policy = 0;
  std::int64_t exit_code = 0;  // field 52; 0 where the kernel does not give it
};
// False for a line that is cut short or does not parse: never a half-filled answer.
bool ParseStat(std::string_view text, StatFields& out);

// /proc/PID/status: the lines the records use. Memory values in bytes.
struct StatusFields {
  std::uint32_t uid[3] = {};  // real, effective, saved
  std::uint32_t gid[3] = {};
  std::uint32_t fd_size = 0;
  std::uint64_t vm_locked = 0, rss_anon = 0, vm_swap = 0;
  // Summed over every CPU where the kernel sums it, unlike stat's rss, which may lag by
  // a batch per CPU. Absent for a process with no memory of its own (a kernel thread).
  std::optional<std::uint64_t> vm_rss;
  std::uint64_t voluntary_switches = 0, involuntary_switches = 0;
};
// False when the Uid or Gid line is missing or malformed.
bool ParseStatus(std::string_view text, StatusFields& out);

// /proc/PID/statm's first two fields, in pages. Where the kernel sums the per-CPU
// counters for statm as it does for status (perf shows task_statm in
// __percpu_counter_sum), resident equals status's VmRSS.
struct StatmFields {
  std::uint64_t size = 0, resident = 0;
};
bool ParseStatm(std::string_view text, StatmFields& out);

// The resident size in bytes: status's when it has one, else stat's pages.
std::uint64_t ResidentBytes(const StatFields& stat, const StatusFields& status, std::uint64_t page_size);

// /proc/PID/io.
struct IoFields {
  std::uint64_t read_bytes = 0, write_bytes = 0;
};
bool ParseIo(std::string_view text, IoFields& out);

// /proc/PID/fdinfo/N.
struct FdinfoFields {
  std::int64_t pos = 0;
  std::uint32_t flags = 0;  // Linux open flags
};
bool ParseFdinfo(std::string_view text, FdinfoFields& out);

// A mapping's header line in maps or smaps: "start-end perms offset dev inode path".
struct MapsEntry {
  std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
  char perms[4] = {};
};
bool ParseMapsHeader(std::string_view line, MapsEntry& out);

// The region record of a mapping: BeginRegion from its header, then AddSmapsLine for
// each line of its smaps block.
void BeginRegion(const MapsEntry& entry, ProcRegionInfo& out);
void AddSmapsLine(std::string_view line, std::uint64_t page_size, ProcRegionInfo& out);

// The kind of a descriptor from its /proc/PID/fd link text.
std::uint32_t DescriptorKind(std::string_view link);

// Ticks of USER_HZ to nanoseconds without overflow for any tick count the kernel gives.
std::uint64_t TicksToNanoseconds(std::uint64_t ticks, std::uint64_t ticks_per_second);

// A Linux device number in the 32-bit form the records carry: major in the top 8 bits,
// minor in the low 24.
std::uint32_t RecordDevice(std::uint32_t major, std::uint32_t minor);
// The same from the kernel's encoding in stat's tty_nr.
std::uint32_t RecordDeviceFromTtyNr(std::uint64_t tty_nr);

std::uint32_t StatusFromState(char state);

// Boot's wall-clock time measured now jitters by the gap between two clock reads, and a
// process's start time built on it must not change from one read to the next: the kept
// value stands until a measurement is off by more than the tolerance (the wall clock was
// stepped, or slewed that far).
std::uint64_t SteadyBootWall(std::uint64_t kept, std::uint64_t measured, std::uint64_t tolerance_ns);

struct RecordClock {
  std::uint64_t boot_wall_ns = 0;  // wall-clock time of boot
  std::uint64_t ticks_per_second = 100;
  std::uint64_t page_size = 4096;
};

void BuildBsdInfo(const StatFields& stat, const StatusFields& status, const RecordClock& clock,
                  ProcBsdInfo& out);
// Thread sums come from the walk over the process's tasks.
struct ThreadTotals {
  std::uint64_t user_ticks = 0, system_ticks = 0;
  std::uint64_t running = 0, switches = 0;
};
void BuildTaskInfo(const StatFields& stat, const StatusFields& status, const ThreadTotals& threads,
                   const RecordClock& clock, ProcTaskInfo& out);
void BuildRusage(const StatFields& stat, const StatusFields& status, const IoFields& io,
                 const RecordClock& clock, RusageInfoV3& out);

}  // namespace privhelper::linux_platform
