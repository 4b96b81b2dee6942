/*
 * Turns sysfs CPU text into a processor order that keeps each core's threads adjacent.
 * ReadTopology parses the possible CPUs and then each one's sibling list, and passes both to
 * OrderProcessors, which groups them into cores and flattens the cores into the order. A list that
 * cannot be read or parsed costs only that CPU's grouping, while a bad list of possible CPUs
 * empties the whole topology.
 */
#include "platform/linux/cpu_topology.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

// Unsigned: "-0" is no processor.
std::optional<int> ParseCpuNumber(std::string_view text) {
  const auto value = ParseInteger<std::uint32_t>(text);
  if (!value || *value > static_cast<std::uint32_t>(kMaxCpuNumber)) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  text = TrimLineEnd(text);
  std::set<int> cpus;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // "1,"
    const std::size_t dash = item.find('-');
    // Without a dash, substr(0, npos) takes the whole item, so a single number is a range of one.
    const auto first = ParseCpuNumber(item.substr(0, dash));
    if (!first) return std::nullopt;
    int last = *first;
    if (dash != std::string_view::npos) {
      const auto end = ParseCpuNumber(item.substr(dash + 1));
      if (!end || *end < *first) return std::nullopt;
      last = *end;
    }
    // kMaxCpuNumber bounds both ends, so the loop stays small and cpu cannot overflow; the set
    // merges overlaps: "0-2,1-3" gives 0, 1, 2, 3.
    for (int cpu = *first; cpu <= last; ++cpu) cpus.insert(cpu);
  }
  return std::vector<int>(cpus.begin(), cpus.end());
}

std::optional<bool> ParseOnline(std::string_view text) {
  text = TrimLineEnd(text);
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

bool CpuTopology::Contains(int cpu) const {
  return std::find(order.begin(), order.end(), cpu) != order.end();
}

CpuTopology OrderProcessors(const std::vector<int>& possible,
                            const std::map<int, std::vector<int>>& siblings) {
  CpuTopology topology;
  const std::set<int> all(possible.begin(), possible.end());
  std::set<int> placed;
  for (const int cpu : all) {
    // A CPU already named by an earlier core is skipped here, so it never reaches unknown even
    // when its own list is missing.
    if (placed.count(cpu) != 0) continue;
    std::set<int> core{cpu};
    const auto known = siblings.find(cpu);
    if (known == siblings.end()) {
      topology.unknown.push_back(cpu);
    } else {
      for (const int sibling : known->second) {
        // Siblings outside the possible set or already in another core are dropped, which keeps
        // each CPU in order exactly once.
        if (all.count(sibling) != 0 && placed.count(sibling) == 0) core.insert(sibling);
      }
    }
    placed.insert(core.begin(), core.end());
    // With CPUs 0-3 and sibling lists {0,2} and {1,3}, the cores are {0,2} and {1,3}, the order is
    // 0, 2, 1, 3 and thread_type is 1.
    topology.cores.emplace_back(core.begin(), core.end());
  }
  bool all_pairs = !topology.cores.empty();
  for (const auto& core : topology.cores) {
    topology.order.insert(topology.order.end(), core.begin(), core.end());
    all_pairs = all_pairs && core.size() == 2;
  }
  topology.thread_type = all_pairs ? 1 : 0;
  return topology;
}

CpuTopology ReadTopology(int cpu_dir) {
  std::string text;
  if (!ReadFileAt(cpu_dir, "possible", text)) return {};
  const auto possible = ParseCpuList(text);
  if (!possible) return {};
  std::map<int, std::vector<int>> siblings;
  for (const int cpu : *possible) {
    char path[64];
    std::snprintf(path, sizeof path, "cpu%d/topology/thread_siblings_list", cpu);
    if (!ReadFileAt(cpu_dir, path, text)) continue;
    auto list = ParseCpuList(text);
    // An offline CPU may show an empty list; only a list that holds the CPU says anything.
    if (list && std::find(list->begin(), list->end(), cpu) != list->end()) {
      siblings.emplace(cpu, std::move(*list));
    }
  }
  return OrderProcessors(*possible, siblings);
}

}  // namespace privhelper::linux_platform
