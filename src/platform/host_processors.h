// The host and its logical processors: the privileged host port, the processor list,
// each processor's state, start and stop, and the host's kernel version and counts.
#pragma once

#include <cstdint>

#include "platform/kern_return.h"

namespace privhelper {

using mach_port_t = std::uint32_t;
using processor_t = mach_port_t;
// The processor list as `host_processors` hands it over: owned by the caller until it
// gives it back with `vm_deallocate`.
using processor_array_t = processor_t*;

inline constexpr int kHostLocalNode = -1;
inline constexpr int kHostPrivPort = 2;
inline constexpr int kProcessorBasicInfo = 1;
inline constexpr int kHostBasicInfo = 1;

// Counts are in 32-bit words.
struct processor_basic_info {
  std::int32_t cpu_type;
  std::int32_t cpu_subtype;
  std::int32_t running;
  std::int32_t slot_num;
  std::int32_t is_master;
};
inline constexpr std::uint32_t kProcessorBasicInfoCount = 5;
static_assert(sizeof(processor_basic_info) == 4 * kProcessorBasicInfoCount);

struct host_basic_info {
  std::int32_t max_cpus;
  std::int32_t avail_cpus;
  std::int32_t memory_size;
  std::int32_t cpu_type;
  std::int32_t cpu_subtype;
  std::int32_t cpu_threadtype;
  std::int32_t physical_cpu;
  std::int32_t physical_cpu_max;
  std::int32_t logical_cpu;
  std::int32_t logical_cpu_max;
  std::uint64_t max_mem;
};
inline constexpr std::uint32_t kHostBasicInfoCount = 12;
static_assert(sizeof(host_basic_info) == 4 * kHostBasicInfoCount);

inline constexpr std::uint32_t kKernelVersionSize = 512;

class HostProcessors {
 public:
  virtual ~HostProcessors() = default;

  virtual mach_port_t mach_host_self() = 0;
  // The privileged host port; refused without the super-user's rights.
  virtual kern_return_t host_get_special_port(mach_port_t host, int node, int which,
                                              mach_port_t* port) = 0;
  // On success the caller owns `*list` (`*count` entries) until `vm_deallocate`.
  virtual kern_return_t host_processors(mach_port_t host_priv, processor_array_t* list,
                                        std::uint32_t* count) = 0;
  // Gives a list received from `host_processors` back.
  virtual kern_return_t vm_deallocate(processor_array_t list, std::uint32_t count) = 0;
  // `*count` is the room in words on entry and the words written on return.
  virtual kern_return_t processor_info(processor_t processor, int flavor, mach_port_t* host,
                                       processor_basic_info* info, std::uint32_t* count) = 0;
  virtual kern_return_t processor_start(processor_t processor) = 0;
  virtual kern_return_t processor_exit(processor_t processor) = 0;
  // Fills `version` (kKernelVersionSize bytes) with a NUL-terminated text.
  virtual kern_return_t host_kernel_version(mach_port_t host, char* version) = 0;
  virtual kern_return_t host_info(mach_port_t host, int flavor, host_basic_info* info,
                                  std::uint32_t* count) = 0;
};

}  // namespace privhelper
