// The order in which Linux CPUs are presented as processors: cores ordered by their
// lowest CPU number, a core's threads together in CPU-number order. Pure parsers over
// sysfs text, and one read of the whole snapshot relative to the sysfs cpu directory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace privhelper::linux_platform {

// Above any kernel's CPU limit; bounds what a list may expand to.
inline constexpr int kMaxCpuNumber = 65535;

// A sysfs CPU list such as "0-3,5\n": the CPU numbers ascending, without repeats. An
// empty text is an empty list; anything malformed is nullopt.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);

// A cpuN/online file: "1" running, "0" stopped (a trailing newline allowed).
std::optional<bool> ParseOnline(std::string_view text);

struct CpuTopology {
  // Processor index -> Linux CPU number.
  std::vector<int> order;
  // The cores in processor order, each with its CPUs ascending.
  std::vector<std::vector<int>> cores;
  // CPUs whose topology could not be read (offline at the time): a core of their own.
  std::vector<int> unknown;
  // "hw.cputhreadtype": 1 when every core has exactly two threads, otherwise 0.
  std::int32_t thread_type = 0;

  bool Contains(int cpu) const;
  // The boot CPU is index 0; -1 for an empty topology.
  int boot_cpu() const { return order.empty() ? -1 : order.front(); }
};

// `possible`: the CPU numbers; `siblings`: for the CPUs whose topology was readable, the
// CPUs of their core. A CPU missing from `siblings` makes a core of its own. A CPU is
// put in the first core that names it, so inconsistent lists still give each CPU once.
CpuTopology OrderProcessors(const std::vector<int>& possible,
                            const std::map<int, std::vector<int>>& siblings);

// Reads "possible" and every cpuN/topology/thread_siblings_list under `cpu_dir`, a
// descriptor of the sysfs cpu directory. Nothing readable gives an empty topology.
CpuTopology ReadTopology(int cpu_dir);

}  // namespace privhelper::linux_platform
