/*
 * Parses the text of /proc files into field structs and builds the fixed-layout process records
 * from them. The parsers take tokens off the front of a string view and fill a local struct, which
 * is copied to the output only when everything needed was read, so a failed parse leaves the
 * caller's struct untouched. The Build functions zero the whole record first, then convert ticks,
 * pages and ids into its units. A region record is built in two stages instead: BeginRegion resets
 * it, and AddSmapsLine then adds to it line by line.
 */
#include "platform/linux/proc_parse.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

// Splits off the next space-separated token.
std::string_view NextToken(std::string_view& rest) {
  // Skips blanks but not a newline, which ends a token without being consumed. So "  1234 kB\n"
  // gives "1234", then "kB", then an empty token on each further call, which callers take as the
  // end of the line.
  std::size_t at = 0;
  while (at < rest.size() && (rest[at] == ' ' || rest[at] == '\t')) ++at;
  std::size_t end = at;
  while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n') ++end;
  std::string_view token = rest.substr(at, end - at);
  rest.remove_prefix(end);
  return token;
}

// Writes `out` only on success, so a field keeps its default when its token does not parse.
template <typename T>
bool ToNumber(std::string_view token, T& out, int base = 10) {
  const std::optional<T> value = ParseInteger<T>(token, base);
  if (value) out = *value;
  return value.has_value();
}

// The number that starts the value of the first line of `key`.
template <typename T>
bool KeyNumber(std::string_view text, std::string_view key, T& out, int base = 10) {
  std::optional<std::string_view> value = FindKeyValue(text, key);
  return value && ToNumber(NextToken(*value), out, base);
}

// "  1234 kB" in bytes.
bool KilobytesValue(std::string_view value, std::uint64_t& bytes) {
  std::uint64_t kb = 0;
  if (!ToNumber(NextToken(value), kb)) return false;
  // The unit after the number is not looked at: "1234 kB" gives 1263616 bytes.
  bytes = kb * 1024;
  return true;
}

// Cuts the name to capacity - 1 bytes and zeroes the rest, so the result is always terminated. A
// 20-byte name in a 16-byte field keeps 15 bytes. The capacity must be at least 1, or the
// subtraction wraps.
void CopyName(std::string_view name, char* out, std::size_t capacity) {
  const std::size_t n = name.size() < capacity - 1 ? name.size() : capacity - 1;
  std::memcpy(out, name.data(), n);
  std::memset(out + n, 0, capacity - n);
}

// Saturates at 2147483647 instead of turning a large counter negative.
std::int32_t Clamp32(std::uint64_t v) {
  return v > 0x7fffffffu ? 0x7fffffff : static_cast<std::int32_t>(v);
}

}  // namespace

// The name is a view into `text`, so the text must outlive `out`.
bool ParseStat(std::string_view text, StatFields& out) {
  const std::size_t open = text.find('(');
  // Searching from the end copes with a name that holds parentheses: "42 (a) b) S 1" gives the
  // name "a) b".
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  StatFields f;
  std::string_view head = text.substr(0, open);
  if (!ToNumber(NextToken(head), f.pid)) return false;
  f.name = text.substr(open + 1, close - open - 1);

  // Fields 3 onwards, numbered as in proc(5).
  std::string_view rest = text.substr(close + 1);
  // Indexed by field number, so slots 0 to 2 stay unused. `count` starts at 2, the name's number,
  // and the first token after the parenthesis, the state, lands in slot 3. The loop stops at 52,
  // the last slot.
  std::string_view fields[53];
  int count = 2;
  while (count < 52) {
    std::string_view token = NextToken(rest);
    if (token.empty()) break;
    fields[++count] = token;
  }
  // Everything up to the scheduling policy (41) is needed; a shorter line was cut.
  if (count < 41 || fields[3].size() != 1) return false;
  f.state = fields[3][0];
  // Fields without a use here, such as 21 and 25 to 40, are not parsed. The exit code is read only
  // if the line reaches field 52; otherwise it stays 0.
  const bool ok =
      ToNumber(fields[4], f.ppid) && ToNumber(fields[5], f.pgrp) &&
      ToNumber(fields[6], f.session) && ToNumber(fields[7], f.tty_nr) &&
      ToNumber(fields[8], f.tpgid) && ToNumber(fields[9], f.flags) &&
      ToNumber(fields[10], f.minflt) && ToNumber(fields[11], f.cminflt) &&
      ToNumber(fields[12], f.majflt) && ToNumber(fields[13], f.cmajflt) &&
      ToNumber(fields[14], f.utime) && ToNumber(fields[15], f.stime) &&
      ToNumber(fields[16], f.cutime) && ToNumber(fields[17], f.cstime) &&
      ToNumber(fields[18], f.priority) && ToNumber(fields[19], f.nice) &&
      ToNumber(fields[20], f.num_threads) && ToNumber(fields[22], f.starttime) &&
      ToNumber(fields[23], f.vsize) && ToNumber(fields[24], f.rss) &&
      ToNumber(fields[41], f.policy) && (count < 52 || ToNumber(fields[52], f.exit_code));
  if (!ok) return false;
  out = f;
  return true;
}

bool ParseStatus(std::string_view text, StatusFields& out) {
  // One pass over the lines: status is the longest file a record reads.
  StatusFields f;
  // Only the ids are required. Any other line may be missing and leaves its field at the default.
  bool have_uid = false, have_gid = false;
  // Reads the first three ids of the line, real, effective and saved; the fourth, the filesystem
  // id, is left.
  auto ids = [](std::string_view value, std::uint32_t(&into)[3]) {
    for (std::uint32_t& id : into) {
      if (!ToNumber(NextToken(value), id)) return false;
    }
    return true;
  };
  auto number = [](std::string_view value) {
    std::uint64_t n = 0;
    return ToNumber(NextToken(value), n) ? n : 0;
  };
  auto kilobytes = [](std::string_view value) {
    std::uint64_t bytes = 0;
    return KilobytesValue(value, bytes) ? bytes : 0;
  };
  ForEachKeyValue(text, [&](std::string_view key, std::string_view value) {
    if (key == "Uid") {
      have_uid = ids(value, f.uid);
    } else if (key == "Gid") {
      have_gid = ids(value, f.gid);
    } else if (key == "FDSize") {
      f.fd_size = static_cast<std::uint32_t>(number(value));
    } else if (key == "VmLck") {
      f.vm_locked = kilobytes(value);
    } else if (key == "VmRSS") {
      std::uint64_t bytes = 0;
      // Set only when the value parses, so that "absent" stays distinct from 0 and ResidentBytes
      // can fall back to stat's count.
      if (KilobytesValue(value, bytes)) f.vm_rss = bytes;
    } else if (key == "RssAnon") {
      f.rss_anon = kilobytes(value);
    } else if (key == "VmSwap") {
      f.vm_swap = kilobytes(value);
    } else if (key == "voluntary_ctxt_switches") {
      f.voluntary_switches = number(value);
    } else if (key == "nonvoluntary_ctxt_switches") {
      f.involuntary_switches = number(value);
    }
  });
  if (!have_uid || !have_gid) return false;
  out = f;
  return true;
}

bool ParseStatm(std::string_view text, StatmFields& out) {
  StatmFields f;
  // The operands run left to right, each taking the next token, so their order must follow the
  // file's.
  if (!ToNumber(NextToken(text), f.size) || !ToNumber(NextToken(text), f.resident)) return false;
  out = f;
  return true;
}

std::uint64_t ResidentBytes(const StatFields& stat, const StatusFields& status, std::uint64_t page_size) {
  if (status.vm_rss) return *status.vm_rss;
  // A negative count would become a huge value in the cast, so it counts as 0. 250 pages of 4096
  // bytes give 1024000.
  return stat.rss < 0 ? 0 : static_cast<std::uint64_t>(stat.rss) * page_size;
}

bool ParseIo(std::string_view text, IoFields& out) {
  IoFields f;
  // Both counters are required; one alone fails the parse.
  if (!KeyNumber(text, "read_bytes", f.read_bytes) ||
      !KeyNumber(text, "write_bytes", f.write_bytes)) {
    return false;
  }
  out = f;
  return true;
}

bool ParseFdinfo(std::string_view text, FdinfoFields& out) {
  FdinfoFields f;
  // The flags are printed in octal: "0100002" is 32770.
  if (!KeyNumber(text, "pos", f.pos) || !KeyNumber(text, "flags", f.flags, 8)) return false;
  out = f;
  return true;
}

// Also tells a header from the other lines of an smaps block: "Rss:" has no dash in its first
// token and is refused. In "7f00a000-7f00c000 r-xp 00002000 08:01 1234", the range and offset are
// hexadecimal and the inode decimal.
bool ParseMapsHeader(std::string_view line, MapsEntry& out) {
  MapsEntry e;
  std::string_view range = NextToken(line);
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos || !ToNumber(range.substr(0, dash), e.start, 16) ||
      !ToNumber(range.substr(dash + 1), e.end, 16)) {
    return false;
  }
  const std::string_view perms = NextToken(line);
  if (perms.size() != 4) return false;
  // Exactly four characters with no terminator: `perms` is not a C string.
  std::memcpy(e.perms, perms.data(), 4);
  std::string_view device;
  // The device is checked for its colon only to confirm the layout, and is not kept. The path
  // after the inode stays unread.
  if (!ToNumber(NextToken(line), e.offset, 16) || (device = NextToken(line)).find(':') ==
                                                      std::string_view::npos ||
      !ToNumber(NextToken(line), e.inode)) {
    return false;
  }
  out = e;
  return true;
}

void BeginRegion(const MapsEntry& entry, ProcRegionInfo& out) {
  std::memset(&out, 0, sizeof out);
  if (entry.perms[0] == 'r') out.protection |= kProtRead;
  if (entry.perms[1] == 'w') out.protection |= kProtWrite;
  if (entry.perms[2] == 'x') out.protection |= kProtExecute;
  // A starting value, for a mapping whose block has no VmFlags line; AddSmapsLine replaces it when
  // there is one.
  out.max_protection = out.protection;
  const bool shared = entry.perms[3] == 's';
  out.inheritance = shared ? kInheritShare : kInheritCopy;
  out.share_mode = shared ? kShareShared : kSharePrivate;
  out.behavior = kBehaviorDefault;
  out.offset = entry.offset;
  // The record has 32 bits for the inode, so only the low ones are kept.
  out.obj_id = static_cast<std::uint32_t>(entry.inode);
  out.address = entry.start;
  out.size = entry.end - entry.start;
}

// Call BeginRegion first: the page counts are added to what `out` holds. `page_size` must not be
// 0, since it divides.
void AddSmapsLine(std::string_view line, std::uint64_t page_size, ProcRegionInfo& out) {
  ForEachKeyValue(line, [&](std::string_view key, std::string_view value) {
    // Its value is a list of two-letter flags, not a size, so it must be handled before the
    // kilobyte parsing below.
    if (key == "VmFlags") {
      std::uint32_t max = 0;
      for (std::string_view flag = NextToken(value); !flag.empty(); flag = NextToken(value)) {
        // The flags mr, mw and me say what mprotect may still grant, which can be more than the
        // current permissions.
        if (flag == "mr") max |= kProtRead;
        if (flag == "mw") max |= kProtWrite;
        if (flag == "me") max |= kProtExecute;
        // Overrides the inheritance set from the permissions, as a mapping with this flag is not
        // copied at fork.
        if (flag == "dc") out.inheritance = kInheritNone;
        if (flag == "rr") out.behavior = kBehaviorRandom;
        if (flag == "sr") out.behavior = kBehaviorSequential;
        if (flag == "lo") out.user_wired_count = 1;
      }
      out.max_protection = max;
      return;
    }
    std::uint64_t bytes = 0;
    if (!KilobytesValue(value, bytes)) return;
    // 12 kB with 4096-byte pages gives 3 pages; a part of a page is dropped.
    const auto pages = static_cast<std::uint32_t>(bytes / page_size);
    if (key == "Rss") {
      out.pages_resident += pages;
    } else if (key == "Shared_Clean") {
      out.shared_pages_resident += pages;
    } else if (key == "Shared_Dirty") {
      // Dirty pages count twice on purpose: once as resident, shared or private, and once as
      // dirtied.
      out.shared_pages_resident += pages;
      out.pages_dirtied += pages;
    } else if (key == "Private_Clean") {
      out.private_pages_resident += pages;
    } else if (key == "Private_Dirty") {
      out.private_pages_resident += pages;
      out.pages_dirtied += pages;
    } else if (key == "Swap") {
      out.pages_swapped_out += pages;
    }
  });
}

std::uint32_t DescriptorKind(std::string_view link) {
  auto starts = [&](std::string_view prefix) { return link.substr(0, prefix.size()) == prefix; };
  // Must come before the test for "/", which a memfd link such as "/memfd:buf" would also pass.
  if (starts("/memfd:")) return PROX_FDTYPE_PSHM;
  if (starts("/")) return PROX_FDTYPE_VNODE;
  if (starts("socket:")) return PROX_FDTYPE_SOCKET;
  if (starts("pipe:")) return PROX_FDTYPE_PIPE;
  if (link == "anon_inode:[eventpoll]") return PROX_FDTYPE_KQUEUE;
  return PROX_FDTYPE_OTHER;
}

std::uint64_t TicksToNanoseconds(std::uint64_t ticks, std::uint64_t ticks_per_second) {
  // Avoids a division by zero when the tick rate is unknown.
  if (ticks_per_second == 0) return 0;
  constexpr std::uint64_t kNs = 1000000000;
  // Whole seconds and the remainder are scaled apart, since ticks times 1000000000 would overflow
  // above about 18 billion ticks. At 100 ticks a second, 12345 ticks are 123 s plus 45 ticks, or
  // 123450000000 ns.
  return ticks / ticks_per_second * kNs + ticks % ticks_per_second * kNs / ticks_per_second;
}

std::uint64_t SteadyBootWall(std::uint64_t kept, std::uint64_t measured, std::uint64_t tolerance_ns) {
  // 0 means no value has been kept yet.
  if (kept == 0) return measured;
  // Subtracts the smaller from the larger because the values are unsigned. With a tolerance of
  // 1000 and 5000 kept, a measured 5600 leaves 5000 and a measured 6100 replaces it.
  const std::uint64_t off = kept > measured ? kept - measured : measured - kept;
  return off > tolerance_ns ? measured : kept;
}

std::uint32_t RecordDevice(std::uint32_t major, std::uint32_t minor) {
  return (major << 24) | (minor & 0xffffffu);
}

std::uint32_t RecordDeviceFromTtyNr(std::uint64_t tty_nr) {
  // The kernel keeps the major in bits 8 to 19 and splits the minor between bits 0 to 7 and 20 to
  // 31. The shift by 12 puts the upper part just above the lower: 0x108803 gives major 136 and
  // minor 259.
  const auto major = static_cast<std::uint32_t>((tty_nr >> 8) & 0xfff);
  const auto minor = static_cast<std::uint32_t>((tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00));
  return RecordDevice(major, minor);
}

// Folds the kernel's states into four: uninterruptible and idle tasks count as sleeping, traced
// ones as stopped, dead ones as zombies. An unknown letter gives 0.
std::uint32_t StatusFromState(char state) {
  switch (state) {
    case 'R':
      return kStatusRun;
    case 'S':
    case 'D':
    case 'I':
      return kStatusSleep;
    case 'T':
    case 't':
      return kStatusStopped;
    case 'Z':
    case 'X':
      return kStatusZombie;
    default:
      return 0;
  }
}

void BuildBsdInfo(const StatFields& stat, const StatusFields& status, const RecordClock& clock,
                  ProcBsdInfo& out) {
  std::memset(&out, 0, sizeof out);
  out.status = StatusFromState(stat.state);
  // The kernel gives the exit code of a zombie only; a live process has none.
  out.xstatus = out.status == kStatusZombie ? static_cast<std::uint32_t>(stat.exit_code) : 0;
  out.pid = static_cast<std::uint32_t>(stat.pid);
  out.ppid = static_cast<std::uint32_t>(stat.ppid);
  // The plain uid and gid are the effective ones; the real and saved ids have fields of their own.
  out.uid = status.uid[1];
  out.gid = status.gid[1];
  out.ruid = status.uid[0];
  out.rgid = status.gid[0];
  out.svuid = status.uid[2];
  out.svgid = status.gid[2];
  // Both names come from stat's name, each cut to the size of its own field.
  CopyName(stat.name, out.comm, sizeof out.comm);
  CopyName(stat.name, out.name, sizeof out.name);
  out.nfiles = status.fd_size;
  out.pgid = static_cast<std::uint32_t>(stat.pgrp);
  out.tdev = RecordDeviceFromTtyNr(static_cast<std::uint64_t>(stat.tty_nr));
  // The kernel gives -1 for a process without a terminal, which the unsigned field cannot hold.
  out.tpgid = stat.tpgid < 0 ? 0 : static_cast<std::uint32_t>(stat.tpgid);
  out.nice = static_cast<std::int32_t>(stat.nice);
  // Boot's wall-clock time plus the ticks since boot: with boot at 1000 s and 12345 ticks at 100 a
  // second, the start is 1123 s and 450000 us.
  const std::uint64_t start_ns =
      clock.boot_wall_ns + TicksToNanoseconds(stat.starttime, clock.ticks_per_second);
  out.start_sec = start_ns / 1000000000;
  out.start_usec = start_ns % 1000000000 / 1000;
}

void BuildTaskInfo(const StatFields& stat, const StatusFields& status, const ThreadTotals& threads,
                   const RecordClock& clock, ProcTaskInfo& out) {
  std::memset(&out, 0, sizeof out);
  out.virtual_size = stat.vsize;
  out.resident_size = ResidentBytes(stat, status, clock.page_size);
  // The threads are read after the process, so a running one may have gained a tick
  // since: the process's total is at least its live threads'.
  out.total_user = TicksToNanoseconds(std::max(stat.utime, threads.user_ticks), clock.ticks_per_second);
  // If stime is 500 ticks and the threads add up to 501, the total becomes 501, so subtracting the
  // threads' time from it does not go below zero.
  out.total_system = TicksToNanoseconds(std::max(stat.stime, threads.system_ticks), clock.ticks_per_second);
  out.threads_user = TicksToNanoseconds(threads.user_ticks, clock.ticks_per_second);
  out.threads_system = TicksToNanoseconds(threads.system_ticks, clock.ticks_per_second);
  out.policy = static_cast<std::int32_t>(stat.policy);
  // Faults hold minor and major ones together; pageins hold the major ones, which needed I/O,
  // alone.
  out.faults = Clamp32(stat.minflt + stat.majflt);
  out.pageins = Clamp32(stat.majflt);
  out.csw = Clamp32(threads.switches);
  out.threadnum = static_cast<std::int32_t>(stat.num_threads);
  out.numrunning = Clamp32(threads.running);
  out.priority = static_cast<std::int32_t>(stat.priority);
}

void BuildRusage(const StatFields& stat, const StatusFields& status, const IoFields& io,
                 const RecordClock& clock, RusageInfoV3& out) {
  std::memset(&out, 0, sizeof out);
  out.user_time = TicksToNanoseconds(stat.utime, clock.ticks_per_second);
  out.system_time = TicksToNanoseconds(stat.stime, clock.ticks_per_second);
  out.pageins = stat.majflt;
  out.wired_size = status.vm_locked;
  out.resident_size = ResidentBytes(stat, status, clock.page_size);
  // Anonymous memory counts whether it is resident or swapped out, so swapping a page does not
  // shrink the footprint. File-backed pages are left out.
  out.phys_footprint = status.rss_anon + status.vm_swap;
  // Counted from boot, not from the wall clock as in BuildBsdInfo, so it does not depend on
  // boot_wall_ns.
  out.proc_start_abstime = TicksToNanoseconds(stat.starttime, clock.ticks_per_second);
  // The child fields cover children that have ended and been waited for, as the kernel adds their
  // times only then.
  out.child_user_time = TicksToNanoseconds(stat.cutime, clock.ticks_per_second);
  out.child_system_time = TicksToNanoseconds(stat.cstime, clock.ticks_per_second);
  out.child_pageins = stat.cmajflt;
  out.diskio_bytesread = io.read_bytes;
  out.diskio_byteswritten = io.write_bytes;
}

}  // namespace privhelper::linux_platform
