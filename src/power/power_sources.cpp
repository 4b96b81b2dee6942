#include "power/power_sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/fd.h"
#include "base/parse.h"

namespace privhelper::power {
namespace {


// No leading slash: an absolute path would make openat ignore the root descriptor.
constexpr const char* kPowercap = "sys/class/powercap";
constexpr const char* kCpus = "sys/devices/system/cpu";

// A sysfs attribute holding one unsigned number.
std::optional<std::uint64_t> ReadNumber(int dir, const std::string& path, int* error = nullptr) {
  char text[64];
  const ssize_t n = ReadRecordAt(dir, path.c_str(), text, sizeof(text));
  if (n < 0) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  const auto value =
      ParseInteger<std::uint64_t>(TrimLineEnd(std::string_view(text, static_cast<std::size_t>(n))));
  // Text that is no number reports EINVAL, so callers can tell it from a file that does not exist.
  if (!value && error != nullptr) *error = EINVAL;
  return value;
}

std::vector<std::string> Entries(int dir_fd) {
  std::vector<std::string> names;
  // A fresh descriptor for the same directory, because closedir closes the one the stream was
  // given and `dir_fd` belongs to the caller.
  UniqueFd copy = OpenAt(dir_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!copy) return names;
  DIR* dir = ::fdopendir(copy.get());
  // fdopendir takes over the descriptor only on success; on failure `copy` still owns it and
  // closes it.
  if (dir == nullptr) return names;
  (void)copy.release();
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting keeps the output lines in the same order from sample to
  // sample.
  std::sort(names.begin(), names.end());
  return names;
}

void ReadZones(int root_fd, Snapshot& snapshot) {
  UniqueFd powercap = OpenAt(root_fd, kPowercap, O_RDONLY | O_DIRECTORY);
  if (!powercap) return;
  snapshot.powercap = true;
  for (const std::string& dir : Entries(powercap.get())) {
    if (dir.find(':') == std::string::npos) continue;  // a control type, not a zone
    int error = 0;
    ZoneReading zone;
    zone.dir = dir;
    zone.energy_uj = ReadNumber(powercap.get(), dir + "/energy_uj", &error);
    if (!zone.energy_uj && error == ENOENT) continue;  // a zone without an energy counter
    zone.max_range_uj = ReadNumber(powercap.get(), dir + "/max_energy_range_uj");
    std::string name;
    if (privhelper::ReadFileAt(powercap.get(), (dir + "/name").c_str(), name)) {
      while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    }
    zone.name = name.empty() ? dir : name;
    snapshot.zones.push_back(std::move(zone));
  }
}

}  // namespace

Snapshot ReadSnapshot(int root_fd, bool with_frequencies) {
  Snapshot snapshot;
  // The counters and the clock are read together, so the energy is divided by the
  // time that passed between the readings.
  ReadZones(root_fd, snapshot);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  snapshot.monotonic_us = static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  std::string stat;
  if (privhelper::ReadFileAt(root_fd, "proc/stat", stat)) snapshot.ticks = ParseProcStat(stat);
  if (with_frequencies && snapshot.ticks) {
    for (const CpuTicks& ticks : *snapshot.ticks) {
      if (ticks.cpu < 0) continue;
      Frequency frequency;
      frequency.cpu = ticks.cpu;
      int error = 0;
      frequency.khz = ReadNumber(
          root_fd, std::string(kCpus) + "/cpu" + std::to_string(ticks.cpu) + "/cpufreq/scaling_cur_freq", &error);
      if (!frequency.khz && error != ENOENT) frequency.missing = "unreadable";
      snapshot.frequencies.push_back(frequency);
    }
  }
  return snapshot;
}

}  // namespace privhelper::power
