/*
 * Maps uids to the user whose shares they count in. Parse turns each line into a half-open range
 * or a reason for ignoring it, then sweeps over the ranges' ends to build sorted, disjoint runs
 * with one owner each. OwnerOf relies on that order for its binary search.
 */
#include "policy/subordinate_ids.h"

#include <algorithm>
#include <map>

#include "base/parse.h"

namespace privhelper::policy {
namespace {

// The largest uid a process may have: (uid_t)-1 is none.
constexpr std::uint64_t kLastUid = 0xfffffffeu;

// 64-bit bounds, because `end` can be one more than the last uid and the checks need room to
// compute.
struct Range {
  std::uint64_t first;
  std::uint64_t end;  // one past the last
  std::uint32_t owner;
};

// The range of one line, or its reason for being ignored.
std::string ParseLine(std::string_view line, const IdResolver& resolve, Range& out) {
  const std::size_t first_colon = line.find(':');
  const std::size_t second_colon =
      first_colon == std::string_view::npos ? first_colon : line.find(':', first_colon + 1);
  if (second_colon == std::string_view::npos || line.find(':', second_colon + 1) != std::string_view::npos) {
    return "not name_or_uid:start:count";
  }
  const std::string_view who = line.substr(0, first_colon);
  const std::string_view start_text = line.substr(first_colon + 1, second_colon - first_colon - 1);
  const std::string_view count_text = line.substr(second_colon + 1);
  if (who.empty()) return "no owner";
  std::optional<std::uint64_t> owner;
  // An owner written only in digits is taken as a uid and never looked up as a name.
  if (std::all_of(who.begin(), who.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    owner = ParseInteger<std::uint64_t>(who);
    if (!owner || *owner > kLastUid) return "owner uid out of range";
  } else {
    const std::optional<std::uint32_t> uid = resolve ? resolve(true, who) : std::nullopt;
    if (!uid) return "unknown user \"" + std::string(who) + "\"";
    owner = *uid;
  }
  const std::optional<std::uint64_t> start = ParseInteger<std::uint64_t>(start_text);
  const std::optional<std::uint64_t> count = ParseInteger<std::uint64_t>(count_text);
  if (!start || !count) return "start and count must be numbers";
  if (*count == 0) return "an empty range";
  // Testing start first keeps the subtraction from wrapping, and subtracting instead of adding
  // keeps a huge count from overflowing. Start 4294967294 leaves room for a count of 1, not 2.
  if (*start > kLastUid || *count > kLastUid + 1 - *start) return "past the last uid";
  if (*start == 0) return "holds uid 0";
  // Root's ranges hold the uids of its containers, whose processes are no more root's
  // than anyone's: they share the one account, never root's reserve.
  out = {*start, *start + *count, *owner == 0 ? kSharedOwner : static_cast<std::uint32_t>(*owner)};
  return {};
}

}  // namespace

SubordinateIds SubordinateIds::Parse(std::string_view text, const IdResolver& resolve) {
  SubordinateIds ids;
  std::vector<Range> ranges;
  int number = 0;
  ForEachLine(text, [&](std::string_view line) {
    // Counted before the skip below, so comment lines keep the reported numbers in step with the
    // text.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') return;
    Range range{};
    std::string reason = ParseLine(line, resolve, range);
    if (!reason.empty()) {
      ids.ignored_.push_back({number, std::move(reason)});
      return;
    }
    ranges.push_back(range);
  });

  // A sweep over where ranges begin and end: between two such points the same owners
  // hold every uid.
  struct Edge {
    std::uint64_t at;
    std::uint32_t owner;
    int delta;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * ranges.size());
  for (const Range& range : ranges) {
    edges.push_back({range.first, range.owner, +1});
    edges.push_back({range.end, range.owner, -1});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.at < b.at; });
  std::map<std::uint32_t, int> holding;  // owner -> ranges of it open here
  for (std::size_t i = 0; i < edges.size();) {
    const std::uint64_t at = edges[i].at;
    for (; i < edges.size() && edges[i].at == at; ++i) {
      // All edges at one point are applied before a run is cut, so their order does not matter. A
      // range is never empty, so its opening edge lies at an earlier point and the count cannot go
      // negative.
      if ((holding[edges[i].owner] += edges[i].delta) == 0) holding.erase(edges[i].owner);
    }
    if (holding.empty() || i == edges.size()) continue;
    // With 100000:65536 for uid 1000 and 150000:65536 for uid 1001, uids 100000 to 149999 go to
    // 1000, 150000 to 165535 to kSharedOwner, and 165536 to 215535 to 1001.
    const std::uint32_t owner = holding.size() == 1 ? holding.begin()->first : kSharedOwner;
    const auto first = static_cast<std::uint32_t>(at);
    const auto last = static_cast<std::uint32_t>(edges[i].at - 1);
    // Touching runs of one owner are joined, as when a user's second range starts where the first
    // ends.
    if (!ids.runs_.empty() && ids.runs_.back().owner == owner && ids.runs_.back().last + 1 == first) {
      ids.runs_.back().last = last;
    } else {
      ids.runs_.push_back({first, last, owner});
    }
  }
  return ids;
}

std::uint32_t SubordinateIds::OwnerOf(std::uint32_t uid) const {
  // Finds the first run that starts after `uid`. As runs are sorted and disjoint, only the one
  // before it can hold the uid; past that run's end the uid lies in a gap and owns itself.
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), uid,
                                      [](std::uint32_t u, const Run& run) { return u < run.first; });
  if (after == runs_.begin()) return uid;
  const Run& run = *(after - 1);
  return uid <= run.last ? run.owner : uid;
}

}  // namespace privhelper::policy
