// One account of what each user holds of the daemon's bounded resources, charged by
// every resource: a user (by kernel uid), its charge for each resource, the limits per
// user and in total, and the part of the total kept for root. A charge is an object
// that gives back what it holds when it is destroyed, so no error path leaks one.
// Charging takes no lock: a connection holds its user, and the counts are atomics.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "accounting/per_uid_limiter.h"

namespace privhelper::accounting {

enum class Resource : std::size_t {
  kConnections,      // connections open, served or being judged
  kPending,          // connections still being judged
  kToolRuns,         // programs the tool commands run
  kReplyBytes,       // encoded reply bytes being sent
  kRequestBytes,     // decoded request bytes held
  kKeptDescriptors,  // process descriptors kept between requests
  kCount,
};

inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct Limit {
  std::uint64_t total = kUnlimited;     // everyone's together
  std::uint64_t per_user = kUnlimited;  // one user's
  // Of `total`, what the other users together leave to root.
  std::uint64_t root_reserve = 0;
  // Root is held to `per_user` too (else only to `total`).
  bool root_per_user = false;
  // The users stop where everyone's use, root's included, reaches the total less the
  // reserve (else where theirs alone does).
  bool reserve_counts_root = false;
  // Root is held to nothing here: another resource bounds it (its connections bound its
  // pending admissions). Its use still counts against the users' total.
  bool root_unbounded = false;
};

class UserAccounting;

// One user's use of each resource. Held (shared) by every charge and connection of it;
// it leaves the accounting's table when the last goes.
class User {
 public:
  std::uint32_t uid() const { return uid_; }
  std::uint64_t InUse(Resource resource) const { return used_[Index(resource)].load(std::memory_order_relaxed); }

 private:
  friend class UserAccounting;
  friend class Charge;
  User(UserAccounting& owner, std::uint32_t uid) : owner_(owner), uid_(uid) {}
  static constexpr std::size_t Index(Resource resource) { return static_cast<std::size_t>(resource); }

  UserAccounting& owner_;
  const std::uint32_t uid_;
  std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(Resource::kCount)> used_{};
};

// What a user holds of one resource until it is destroyed or released.
class Charge {
 public:
  Charge() = default;
  Charge(Charge&& other) noexcept;
  Charge& operator=(Charge&& other) noexcept;
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { Release(); }

  std::uint64_t amount() const { return amount_; }
  const std::shared_ptr<User>& user() const { return user_; }
  // Takes `more` within the limits; false (and nothing taken) past them.
  bool TryGrow(std::uint64_t more);
  // Gives back `less` (at most what is held).
  void Shrink(std::uint64_t less);
  void Release() { Shrink(amount_); user_.reset(); }

 private:
  friend class UserAccounting;
  Charge(std::shared_ptr<User> user, Resource resource, std::uint64_t amount)
      : user_(std::move(user)), resource_(resource), amount_(amount) {}

  std::shared_ptr<User> user_;
  Resource resource_ = Resource::kConnections;
  std::uint64_t amount_ = 0;
};

// Why a charge was refused.
enum class Refusal { kNone, kUserShare, kTotal };

// The two kinds of log line a user's clients cost: a refusal at admission, a denied
// command. At most one of each per uid per interval.
enum class LogLine { kRefusal, kDenial };

class UserAccounting {
 public:
  UserAccounting();
  UserAccounting(const UserAccounting&) = delete;
  UserAccounting& operator=(const UserAccounting&) = delete;

  // Set before any charge of the resource is taken (at start); the default is no bound.
  void SetLimit(Resource resource, const Limit& limit);
  const Limit& LimitOf(Resource resource) const { return limits_[Index(resource)]; }

  // Whose shares a uid counts in (the owner of the /etc/subuid range that holds it);
  // unset, every uid is its own. Root is always its own. Replaced at reload: what is
  // held already stays with the user it was charged to.
  using OwnerOf = std::function<std::uint32_t(std::uint32_t uid)>;
  void SetOwners(OwnerOf owners);

  // The user whose shares `uid` counts in: the same object while anything of it is
  // held. Takes the table's lock: look it up once per connection, not per request.
  std::shared_ptr<User> UserOf(std::uint32_t uid);

  // `amount` of `resource` for `user`, or nothing (and `why`) past a limit.
  std::optional<Charge> TryCharge(const std::shared_ptr<User>& user, Resource resource, std::uint64_t amount,
                                  Refusal* why = nullptr);

  // Everyone's use, and the use of users other than root.
  std::uint64_t InUse(Resource resource) const { return all_[Index(resource)].load(std::memory_order_relaxed); }
  std::uint64_t UsersInUse(Resource resource) const {
    return users_[Index(resource)].load(std::memory_order_relaxed);
  }
  // A user's use; 0 for a user who holds nothing.
  std::uint64_t InUse(std::uint32_t uid, Resource resource);
  // The users that hold anything, or whose user object is held.
  std::size_t UsersHeld();

  // May a log line of `kind` be written for `uid` now? `suppressed`: how many were not.
  bool AllowLogLine(LogLine kind, std::uint32_t uid, std::uint64_t& suppressed);

 private:
  friend class Charge;
  static constexpr std::size_t Index(Resource resource) { return static_cast<std::size_t>(resource); }
  static constexpr std::size_t kResources = static_cast<std::size_t>(Resource::kCount);
  Refusal Take(User& user, Resource resource, std::uint64_t amount);
  void Give(User& user, Resource resource, std::uint64_t amount);
  void Forget(const User* user);

  std::array<Limit, kResources> limits_;
  std::array<std::atomic<std::uint64_t>, kResources> all_{};
  std::array<std::atomic<std::uint64_t>, kResources> users_{};  // every uid but root's
  std::mutex table_lock_;
  std::unordered_map<std::uint32_t, std::weak_ptr<User>> table_;  // guarded by table_lock_
  OwnerOf owners_;                                                  // guarded by table_lock_
  PerUidLimiter refusal_lines_{std::chrono::seconds(10)};
  PerUidLimiter denial_lines_{std::chrono::seconds(10)};
};

}  // namespace privhelper::accounting
