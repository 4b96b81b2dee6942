// The host's processors from sysfs. The processor order is fixed when the object is
// made: sysfs hides an offline CPU's topology, so the order must not be read again.
#pragma once

#include <string>

#include "platform/host_processors.h"
#include "platform/linux/cpu_topology.h"
#include "platform/linux/sys.h"

namespace privhelper::linux_platform {

class LinuxHostProcessors final : public HostProcessors {
 public:
  // `sys_root`: where sysfs is mounted ("/sys", or a fixture tree).
  explicit LinuxHostProcessors(const std::string& sys_root);

  const CpuTopology& topology() const { return topology_; }
  // A processor's port is its CPU number plus one, so that no port is 0.
  static processor_t PortOf(int cpu) { return static_cast<processor_t>(cpu) + 1; }

  mach_port_t mach_host_self() override;
  kern_return_t host_get_special_port(mach_port_t host, int node, int which,
                                      mach_port_t* port) override;
  kern_return_t host_processors(mach_port_t host_priv, processor_array_t* list,
                                std::uint32_t* count) override;
  kern_return_t vm_deallocate(processor_array_t list, std::uint32_t count) override;
  kern_return_t processor_info(processor_t processor, int flavor, mach_port_t* host,
                               processor_basic_info* info, std::uint32_t* count) override;
  kern_return_t processor_start(processor_t processor) override;
  kern_return_t processor_exit(processor_t processor) override;
  kern_return_t host_kernel_version(mach_port_t host, char* version) override;
  kern_return_t host_info(mach_port_t host, int flavor, host_basic_info* info,
                          std::uint32_t* count) override;

 private:
  // The CPU behind a port, or -1.
  int CpuOf(processor_t processor) const;
  kern_return_t WriteOnline(processor_t processor, bool online);

  UniqueFd cpu_dir_;
  CpuTopology topology_;
};

}  // namespace privhelper::linux_platform
