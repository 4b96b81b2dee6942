/*
 * Presents the CPUs listed in sysfs through a Mach-style host and processor interface. The
 * constructor opens the CPU directory and reads the topology once; later calls turn a processor
 * port into a CPU number through that saved topology, then read or write the CPU's files relative
 * to the open directory. A caller gets the host port first, trades it for the privileged port, and
 * needs that one to list the processors. Results come back as kernel-style return codes, with
 * output parameters filled in only on success.
 */
#include "platform/linux/host_processors_linux.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <set>

namespace privhelper::linux_platform {
namespace {

// Both values also occur as processor ports, since CPU 0 has port 1 and CPU 1 has port 2. A number
// therefore has meaning only together with the parameter it is passed in.
constexpr mach_port_t kHostPort = 1;
constexpr mach_port_t kHostPrivilegedPort = 2;

// "cpuN/online" or "cpuN" into `path`.
void CpuPath(char (&path)[32], int cpu, const char* leaf) {
  // With an empty `leaf` the format uses only `cpu`, and printf ignores the surplus argument. The
  // longest result, a ten-digit number with "/online", still fits in 32 bytes.
  std::snprintf(path, sizeof path, leaf[0] == '\0' ? "cpu%d" : "cpu%d/%s", cpu, leaf);
}

}  // namespace

// The directory member is declared before the topology, so it is already open when the topology is
// read from it. If the open fails the topology stays default-constructed, and `host_processors`
// reports failure when its order is empty.
LinuxHostProcessors::LinuxHostProcessors(const std::string& sys_root)
    : cpu_dir_(
          OpenAt(AT_FDCWD, (sys_root + "/devices/system/cpu").c_str(), O_RDONLY | O_DIRECTORY)),
      topology_(cpu_dir_ ? ReadTopology(cpu_dir_.get()) : CpuTopology{}) {}

int LinuxHostProcessors::CpuOf(processor_t processor) const {
  // The range is checked on the unsigned port before the cast to int, so a huge port cannot wrap
  // into a valid CPU number. Port 5 gives CPU 4; port 0 gives -1.
  if (processor == 0 || processor > static_cast<processor_t>(kMaxCpuNumber) + 1) return -1;
  const int cpu = static_cast<int>(processor - 1);
  return topology_.Contains(cpu) ? cpu : -1;
}

mach_port_t LinuxHostProcessors::mach_host_self() { return kHostPort; }

kern_return_t LinuxHostProcessors::host_get_special_port(mach_port_t host, int node, int which,
                                                         mach_port_t* port) {
  if (host != kHostPort || node != kHostLocalNode || which != kHostPrivPort || port == nullptr) {
    return kKernInvalidArgument;
  }
  // The effective user id is checked at each call, and only root obtains the port that
  // `host_processors` demands.
  if (::geteuid() != 0) return kKernNoAccess;
  *port = kHostPrivilegedPort;
  return kKernSuccess;
}

kern_return_t LinuxHostProcessors::host_processors(mach_port_t host_priv, processor_array_t* list,
                                                   std::uint32_t* count) {
  if (host_priv != kHostPrivilegedPort || list == nullptr || count == nullptr) {
    return kKernInvalidArgument;
  }
  if (topology_.order.empty()) return kKernFailure;
  // The caller owns this array and gives it back through `vm_deallocate`. The nothrow form turns
  // lack of memory into a return code instead of an exception.
  auto* ports = new (std::nothrow) processor_t[topology_.order.size()];
  if (ports == nullptr) return kKernFailure;
  std::transform(topology_.order.begin(), topology_.order.end(), ports, &PortOf);
  *list = ports;
  *count = static_cast<std::uint32_t>(topology_.order.size());
  return kKernSuccess;
}

kern_return_t LinuxHostProcessors::vm_deallocate(processor_array_t list, std::uint32_t /*count*/) {
  // The array came from `new[]`, which keeps track of its own size, so the count is not needed. A
  // null list is harmless to `delete[]`.
  delete[] list;
  return kKernSuccess;
}

kern_return_t LinuxHostProcessors::processor_info(processor_t processor, int flavor,
                                                  mach_port_t* host, processor_basic_info* info,
                                                  std::uint32_t* count) {
  const int cpu = CpuOf(processor);
  if (cpu < 0 || flavor != kProcessorBasicInfo || info == nullptr || count == nullptr) {
    return kKernInvalidArgument;
  }
  // `count` works both ways: on entry it is the room the caller has, on success the amount filled
  // in.
  if (*count < kProcessorBasicInfoCount) return kKernFailure;
  char path[32];
  CpuPath(path, cpu, "online");
  char text[8];
  const ssize_t n = ReadFileAt(cpu_dir_.get(), path, text, sizeof text);
  bool running = true;
  if (n >= 0) {
    const auto online = ParseOnline(std::string_view(text, static_cast<std::size_t>(n)));
    if (!online) return kKernFailure;
    running = *online;
  } else {
    // No online file: a CPU that cannot be taken offline, so it runs. No directory at
    // all: a possible CPU that is not present, which has no state to report.
    CpuPath(path, cpu, "");
    // `errno` is tested before `faccessat` runs, because that call may overwrite it. Falling
    // through leaves `running` at its initial true.
    if (errno != ENOENT || ::faccessat(cpu_dir_.get(), path, F_OK, 0) != 0) return kKernFailure;
  }
  *info = processor_basic_info{};
  info->running = running ? 1 : 0;
  info->slot_num = cpu;
  info->is_master = cpu == topology_.boot_cpu() ? 1 : 0;
  *count = kProcessorBasicInfoCount;
  if (host != nullptr) *host = kHostPort;
  return kKernSuccess;
}

// Start and exit both end here and differ only in the character written, '1' or '0'. Success means
// the write was accepted; the state is not read back.
kern_return_t LinuxHostProcessors::WriteOnline(processor_t processor, bool online) {
  const int cpu = CpuOf(processor);
  if (cpu < 0) return kKernInvalidArgument;
  char path[32];
  CpuPath(path, cpu, "online");
  const UniqueFd fd = OpenAt(cpu_dir_.get(), path, O_WRONLY);
  if (!fd) {
    // A present CPU without an online file always runs: starting it is already done.
    CpuPath(path, cpu, "");
    const bool always_on = errno == ENOENT && ::faccessat(cpu_dir_.get(), path, F_OK, 0) == 0;
    // Stopping a CPU that has no online file fails, because there is nothing to write to.
    return online && always_on ? kKernSuccess : kKernFailure;
  }
  const char value = online ? '1' : '0';
  return WriteAll(fd.get(), &value, 1) ? kKernSuccess : kKernFailure;
}

kern_return_t LinuxHostProcessors::processor_start(processor_t processor) {
  return WriteOnline(processor, true);
}

kern_return_t LinuxHostProcessors::processor_exit(processor_t processor) {
  return WriteOnline(processor, false);
}

kern_return_t LinuxHostProcessors::host_kernel_version(mach_port_t host, char* version) {
  if (host != kHostPort || version == nullptr) return kKernInvalidArgument;
  struct utsname names {};
  if (::uname(&names) != 0) return kKernFailure;
  // `version` must have room for `kKernelVersionSize` bytes; longer text is cut there and still
  // terminated.
  std::snprintf(version, kKernelVersionSize, "%s %s %s %s", names.sysname, names.release,
                names.version, names.machine);
  return kKernSuccess;
}

kern_return_t LinuxHostProcessors::host_info(mach_port_t host, int flavor, host_basic_info* info,
                                             std::uint32_t* count) {
  if (host != kHostPort || flavor != kHostBasicInfo || info == nullptr || count == nullptr) {
    return kKernInvalidArgument;
  }
  if (*count < kHostBasicInfoCount) return kKernFailure;
  std::string text;
  if (!cpu_dir_ || !ReadFileAt(cpu_dir_.get(), "online", text)) return kKernFailure;
  const auto online_list = ParseCpuList(text);
  if (!online_list) return kKernFailure;
  // A set makes the lookups below cheap and counts a CPU once even if the list names it twice.
  const std::set<int> online(online_list->begin(), online_list->end());

  std::int32_t logical = 0;
  std::int32_t physical = 0;
  // A core counts as physical while at least one of its threads is online. With cores {0,2} and
  // {1,3} and CPUs 0 and 2 online, `logical` is 2 and `physical` is 1.
  for (const auto& core : topology_.cores) {
    const auto running =
        std::count_if(core.begin(), core.end(), [&](int cpu) { return online.count(cpu) != 0; });
    logical += static_cast<std::int32_t>(running);
    physical += running > 0 ? 1 : 0;
  }
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // Both factors are widened before multiplying, so the product does not overflow a 32-bit long. A
  // failed `sysconf` returns -1, which yields 0 here.
  const std::uint64_t memory =
      pages > 0 && page_size > 0
          ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
          : 0;

  *info = host_basic_info{};
  info->max_cpus = static_cast<std::int32_t>(topology_.order.size());
  info->avail_cpus = logical;
  // This field has only 32 signed bits, so the size is capped: 8589934592 bytes is reported as
  // 2147483647. `max_mem` carries the full value.
  info->memory_size = static_cast<std::int32_t>(
      std::min<std::uint64_t>(memory, std::numeric_limits<std::int32_t>::max()));
  info->cpu_threadtype = topology_.thread_type;
  info->physical_cpu = physical;
  info->physical_cpu_max = static_cast<std::int32_t>(topology_.cores.size());
  info->logical_cpu = logical;
  info->logical_cpu_max = static_cast<std::int32_t>(topology_.order.size());
  info->max_mem = memory;
  *count = kHostBasicInfoCount;
  return kKernSuccess;
}

}  // namespace privhelper::linux_platform
