// The daemon's replies decoded: kernel records (little-endian, fixed sizes, field
// names as in docs/records.md), the argument block, the open-file lists and the
// processor counts. Pure: bytes and reply dictionaries in, values or a kUndecodable
// error out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <privhelper/result.h>
#include <privhelper/value.h>

namespace privhelper {

// How a person reads a field (for a generic printer); decoding ignores it.
enum class Unit {
  kCount,        // a plain number
  kId,           // a pid, uid or other identifier
  kBytes,        // a size in bytes
  kNanoseconds,  // a duration
  kStatus,       // the process status code
  kEpochSeconds, // seconds since 1970
  kHex,          // flag bits
  kProtection,   // read/write/execute bits
  kPages,        // a count of pages
};

template <std::size_t N>
struct FixedText {
  std::string value;  // up to the first NUL
};

template <std::size_t N>
struct FixedBytes {
  std::array<std::uint8_t, N> value{};
};

// Every record lists its fields once, in wire order, through Fields(visitor): the
// decoder, the JSON writer and the human formatter all walk that one list.
struct BsdInfo {
  static constexpr std::size_t kSize = 136;
  std::uint32_t flags = 0, status = 0, xstatus = 0, pid = 0, ppid = 0, uid = 0, gid = 0, ruid = 0,
                rgid = 0, svuid = 0, svgid = 0, reserved = 0;
  FixedText<16> comm;
  FixedText<32> name;
  std::uint32_t nfiles = 0, pgid = 0, pjobc = 0, tdev = 0, tpgid = 0;
  std::int32_t nice = 0;
  std::uint64_t start_sec = 0, start_usec = 0;

  template <typename V>
  void Fields(V& v) {
    v("flags", flags, Unit::kHex);
    v("status", status, Unit::kStatus);
    v("xstatus", xstatus, Unit::kCount);
    v("pid", pid, Unit::kId);
    v("ppid", ppid, Unit::kId);
    v("uid", uid, Unit::kId);
    v("gid", gid, Unit::kId);
    v("ruid", ruid, Unit::kId);
    v("rgid", rgid, Unit::kId);
    v("svuid", svuid, Unit::kId);
    v("svgid", svgid, Unit::kId);
    v("reserved", reserved, Unit::kCount);
    v("comm", comm, Unit::kCount);
    v("name", name, Unit::kCount);
    v("nfiles", nfiles, Unit::kCount);
    v("pgid", pgid, Unit::kId);
    v("pjobc", pjobc, Unit::kCount);
    v("tdev", tdev, Unit::kHex);
    v("tpgid", tpgid, Unit::kId);
    v("nice", nice, Unit::kCount);
    v("start_sec", start_sec, Unit::kEpochSeconds);
    v("start_usec", start_usec, Unit::kCount);
  }
};

struct TaskInfo {
  static constexpr std::size_t kSize = 96;
  std::uint64_t virtual_size = 0, resident_size = 0, total_user = 0, total_system = 0,
                threads_user = 0, threads_system = 0;
  std::int32_t policy = 0, faults = 0, pageins = 0, cow_faults = 0, messages_sent = 0,
               messages_received = 0, syscalls_mach = 0, syscalls_unix = 0, csw = 0,
               threadnum = 0, numrunning = 0, priority = 0;

  template <typename V>
  void Fields(V& v) {
    v("virtual_size", virtual_size, Unit::kBytes);
    v("resident_size", resident_size, Unit::kBytes);
    v("total_user", total_user, Unit::kNanoseconds);
    v("total_system", total_system, Unit::kNanoseconds);
    v("threads_user", threads_user, Unit::kNanoseconds);
    v("threads_system", threads_system, Unit::kNanoseconds);
    v("policy", policy, Unit::kCount);
    v("faults", faults, Unit::kCount);
    v("pageins", pageins, Unit::kCount);
    v("cow_faults", cow_faults, Unit::kCount);
    v("messages_sent", messages_sent, Unit::kCount);
    v("messages_received", messages_received, Unit::kCount);
    v("syscalls_mach", syscalls_mach, Unit::kCount);
    v("syscalls_unix", syscalls_unix, Unit::kCount);
    v("csw", csw, Unit::kCount);
    v("threadnum", threadnum, Unit::kCount);
    v("numrunning", numrunning, Unit::kCount);
    v("priority", priority, Unit::kCount);
  }
};

struct TaskAllInfo {
  static constexpr std::size_t kSize = BsdInfo::kSize + TaskInfo::kSize;
  BsdInfo pidinfo;
  TaskInfo taskinfo;
};

struct RegionInfo {
  static constexpr std::size_t kSize = 96;
  std::uint32_t protection = 0, max_protection = 0, inheritance = 0, flags = 0;
  std::uint64_t offset = 0;
  std::uint32_t behavior = 0, user_wired_count = 0, user_tag = 0, pages_resident = 0,
                pages_shared_now_private = 0, pages_swapped_out = 0, pages_dirtied = 0,
                ref_count = 0, shadow_depth = 0, share_mode = 0, private_pages_resident = 0,
                shared_pages_resident = 0, obj_id = 0, depth = 0;
  std::uint64_t address = 0, size = 0;

  template <typename V>
  void Fields(V& v) {
    v("protection", protection, Unit::kProtection);
    v("max_protection", max_protection, Unit::kProtection);
    v("inheritance", inheritance, Unit::kCount);
    v("flags", flags, Unit::kHex);
    v("offset", offset, Unit::kHex);
    v("behavior", behavior, Unit::kCount);
    v("user_wired_count", user_wired_count, Unit::kCount);
    v("user_tag", user_tag, Unit::kCount);
    v("pages_resident", pages_resident, Unit::kPages);
    v("pages_shared_now_private", pages_shared_now_private, Unit::kPages);
    v("pages_swapped_out", pages_swapped_out, Unit::kPages);
    v("pages_dirtied", pages_dirtied, Unit::kPages);
    v("ref_count", ref_count, Unit::kCount);
    v("shadow_depth", shadow_depth, Unit::kCount);
    v("share_mode", share_mode, Unit::kCount);
    v("private_pages_resident", private_pages_resident, Unit::kPages);
    v("shared_pages_resident", shared_pages_resident, Unit::kPages);
    v("obj_id", obj_id, Unit::kHex);
    v("depth", depth, Unit::kCount);
    v("address", address, Unit::kHex);
    v("size", size, Unit::kBytes);
  }
};

struct RusageInfo {
  static constexpr std::size_t kSize = 232;
  FixedBytes<16> uuid;
  std::uint64_t user_time = 0, system_time = 0, pkg_idle_wkups = 0, interrupt_wkups = 0,
                pageins = 0, wired_size = 0, resident_size = 0, phys_footprint = 0,
                proc_start_abstime = 0, proc_exit_abstime = 0, child_user_time = 0,
                child_system_time = 0, child_pkg_idle_wkups = 0, child_interrupt_wkups = 0,
                child_pageins = 0, child_elapsed_abstime = 0, diskio_bytesread = 0,
                diskio_byteswritten = 0, cpu_time_qos_default = 0, cpu_time_qos_maintenance = 0,
                cpu_time_qos_background = 0, cpu_time_qos_utility = 0, cpu_time_qos_legacy = 0,
                cpu_time_qos_user_initiated = 0, cpu_time_qos_user_interactive = 0,
                billed_system_time = 0, serviced_system_time = 0;

  template <typename V>
  void Fields(V& v) {
    v("uuid", uuid, Unit::kHex);
    v("user_time", user_time, Unit::kNanoseconds);
    v("system_time", system_time, Unit::kNanoseconds);
    v("pkg_idle_wkups", pkg_idle_wkups, Unit::kCount);
    v("interrupt_wkups", interrupt_wkups, Unit::kCount);
    v("pageins", pageins, Unit::kCount);
    v("wired_size", wired_size, Unit::kBytes);
    v("resident_size", resident_size, Unit::kBytes);
    v("phys_footprint", phys_footprint, Unit::kBytes);
    v("proc_start_abstime", proc_start_abstime, Unit::kNanoseconds);
    v("proc_exit_abstime", proc_exit_abstime, Unit::kNanoseconds);
    v("child_user_time", child_user_time, Unit::kNanoseconds);
    v("child_system_time", child_system_time, Unit::kNanoseconds);
    v("child_pkg_idle_wkups", child_pkg_idle_wkups, Unit::kCount);
    v("child_interrupt_wkups", child_interrupt_wkups, Unit::kCount);
    v("child_pageins", child_pageins, Unit::kCount);
    v("child_elapsed_abstime", child_elapsed_abstime, Unit::kNanoseconds);
    v("diskio_bytesread", diskio_bytesread, Unit::kBytes);
    v("diskio_byteswritten", diskio_byteswritten, Unit::kBytes);
    v("cpu_time_qos_default", cpu_time_qos_default, Unit::kNanoseconds);
    v("cpu_time_qos_maintenance", cpu_time_qos_maintenance, Unit::kNanoseconds);
    v("cpu_time_qos_background", cpu_time_qos_background, Unit::kNanoseconds);
    v("cpu_time_qos_utility", cpu_time_qos_utility, Unit::kNanoseconds);
    v("cpu_time_qos_legacy", cpu_time_qos_legacy, Unit::kNanoseconds);
    v("cpu_time_qos_user_initiated", cpu_time_qos_user_initiated, Unit::kNanoseconds);
    v("cpu_time_qos_user_interactive", cpu_time_qos_user_interactive, Unit::kNanoseconds);
    v("billed_system_time", billed_system_time, Unit::kNanoseconds);
    v("serviced_system_time", serviced_system_time, Unit::kNanoseconds);
  }
};

// Each decoder takes exactly the record's size; any other length is an error.
Result<BsdInfo> DecodeBsdInfo(const Data& bytes);
Result<TaskInfo> DecodeTaskInfo(const Data& bytes);
Result<TaskAllInfo> DecodeTaskAllInfo(const Data& bytes);
Result<RegionInfo> DecodeRegionInfo(const Data& bytes);
Result<RusageInfo> DecodeRusageInfo(const Data& bytes);

// The argument block: i32 argc, the executable path, NUL padding to a multiple of 8,
// argc arguments, then the environment; every string NUL-terminated.
struct ArgumentBlock {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};
Result<ArgumentBlock> DecodeArgumentBlock(const Data& bytes);

struct OpenFile {
  std::int64_t fd = 0;
  std::string path;
};
// The "pidfds" and "pidfiles" lists of a "pidfiles" reply, paired.
Result<std::vector<OpenFile>> DecodeOpenFiles(const Dictionary& reply);

struct ProcessorCounts {
  std::int64_t logical_cpu_max = 0, physical_cpu_max = 0, logical_cpu = 0, physical_cpu = 0;
};
// The "cpuinfo" dictionary of a "requestcpuinfo" reply.
Result<ProcessorCounts> DecodeProcessorCounts(const Dictionary& reply);

// The record of a tagged reply ("reply_X", "result", "X"): kFailed when the daemon
// answered that the command failed. The data stays in `reply`.
Result<const Data*> TaggedRecord(const Dictionary& reply, const std::string& key);

}  // namespace privhelper
