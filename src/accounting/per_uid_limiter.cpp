#include "accounting/per_uid_limiter.h"

namespace privhelper::accounting {

bool PerUidLimiter::Allow(std::uint32_t uid, std::uint64_t& suppressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(lock_);
  auto it = entries_.find(uid);
  if (it == entries_.end()) {
    // Root's lines have a place of their own: a flood from many uids never hides them.
    if (entries_.size() >= kCapacity && uid != 0) {
      std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.last >= interval_; });
      if (entries_.size() >= kCapacity) return false;
    }
    entries_.emplace(uid, Entry{now, 0});
    suppressed = 0;
    return true;
  }
  if (now - it->second.last < interval_) {
    ++it->second.suppressed;
    return false;
  }
  suppressed = it->second.suppressed;
  it->second = Entry{now, 0};
  return true;
}

}  // namespace privhelper::accounting
