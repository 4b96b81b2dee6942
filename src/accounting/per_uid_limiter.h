// The log lines a user's refusals and denials may cost: at most one per uid per
// interval, in a bounded table, so a flood from many uids costs no memory (past the
// bound, nothing is logged until entries age out, except root's, which always has one).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace privhelper::accounting {

class PerUidLimiter {
 public:
  explicit PerUidLimiter(std::chrono::seconds interval) : interval_(interval) {}
  // True when a line may be logged for `uid` now; `suppressed` is how many were not
  // since the last one.
  bool Allow(std::uint32_t uid, std::uint64_t& suppressed);

 private:
  static constexpr std::size_t kCapacity = 1024;
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint64_t suppressed = 0;
  };
  std::chrono::seconds interval_;
  std::mutex lock_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

}  // namespace privhelper::accounting
