#include "ctl/split_scan.h"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace privhelper::ctl {
namespace {

// Fewer processes than this a connection are not worth its admission and thread.
constexpr std::size_t kPidsPerConnection = 32;

}  // namespace

std::size_t ScanConnections(std::size_t count, unsigned processors) {
  return std::max<std::size_t>(1, std::min({kMaxScanConnections, std::size_t{processors}, count / kPidsPerConnection}));
}

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

Result<std::vector<TaskAllInfo>> ScanOverConnections(Client& main, const ClientOptions& options,
                                                     const std::vector<std::int32_t>& pids,
                                                     std::size_t connections) {
  connections = std::clamp<std::size_t>(connections, 1, std::max<std::size_t>(1, pids.size()));
  if (connections == 1) return main.Scan(pids);

  std::vector<std::vector<std::int32_t>> slices(connections);
  for (std::size_t i = 0; i < connections; ++i) {
    slices[i].assign(pids.begin() + static_cast<std::ptrdiff_t>(pids.size() * i / connections),
                     pids.begin() + static_cast<std::ptrdiff_t>(pids.size() * (i + 1) / connections));
  }
  std::vector<std::optional<std::vector<TaskAllInfo>>> records(connections);
  {
    std::vector<std::jthread> others;
    for (std::size_t i = 1; i < connections; ++i) {
      others.emplace_back([&, i] {
        Result<Client> extra = Client::Connect(options);
        if (!extra) return;
        Result<std::vector<TaskAllInfo>> slice = extra->Scan(slices[i]);
        if (slice) records[i] = std::move(*slice);
      });
    }
    Result<std::vector<TaskAllInfo>> first = main.Scan(slices[0]);
    if (!first) return first.error();
    records[0] = std::move(*first);
  }
  std::vector<TaskAllInfo> all;
  all.reserve(pids.size());
  for (std::size_t i = 0; i < connections; ++i) {
    if (!records[i]) {
      Result<std::vector<TaskAllInfo>> again = main.Scan(slices[i]);
      if (!again) return again.error();
      records[i] = std::move(*again);
    }
    all.insert(all.end(), std::make_move_iterator(records[i]->begin()), std::make_move_iterator(records[i]->end()));
  }
  return all;
}

}  // namespace privhelper::ctl
