/*
 * Keeps three counts for each resource: one user's, that of all users but root, and everyone's.
 * Take raises them in that order and undoes the earlier ones when a later bound refuses; Give
 * lowers them again by what a Charge hands back. The counts are relaxed atomics with no common
 * lock, so a reader can see one raised before the next. The table lock guards the map of users and
 * the owner callback; a User's deleter takes it too, so the last reference to a user must not be
 * dropped while it is held.
 */
#include "accounting/user_accounting.h"

#include <algorithm>

namespace privhelper::accounting {
namespace {

// Adds `amount` unless the count would pass `bound`: no overshoot another thread
// could see and be refused by.
bool TryAdd(std::atomic<std::uint64_t>& count, std::uint64_t amount, std::uint64_t bound) {
  std::uint64_t now = count.load(std::memory_order_relaxed);
  do {
    // Compares with the room left instead of adding first, so a huge amount cannot wrap: at 8 of
    // 10, an amount of 3 is refused since 3 > 2. A failed exchange reloads `now`, and the test
    // runs again.
    if (now > bound || amount > bound - now) return false;
  } while (!count.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
  return true;
}

}  // namespace

Charge::Charge(Charge&& other) noexcept
    : user_(std::move(other.user_)), resource_(other.resource_), amount_(other.amount_) {
  other.amount_ = 0;
}

Charge& Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // What this charge held goes back first; overwriting it would leave that amount counted for
    // good.
    Release();
    user_ = std::move(other.user_);
    resource_ = other.resource_;
    amount_ = other.amount_;
    other.amount_ = 0;
  }
  return *this;
}

bool Charge::TryGrow(std::uint64_t more) {
  if (!user_) return false;
  if (user_->owner_.Take(*user_, resource_, more) != Refusal::kNone) return false;
  amount_ += more;
  return true;
}

void Charge::Shrink(std::uint64_t less) {
  if (!user_) return;
  less = std::min(less, amount_);
  if (less == 0) return;
  user_->owner_.Give(*user_, resource_, less);
  amount_ -= less;
}

UserAccounting::UserAccounting() = default;

void UserAccounting::SetLimit(Resource resource, const Limit& limit) { limits_[Index(resource)] = limit; }

void UserAccounting::SetOwners(OwnerOf owners) {
  std::lock_guard hold(table_lock_);
  owners_ = std::move(owners);
}

std::shared_ptr<User> UserAccounting::UserOf(std::uint32_t uid) {
  std::lock_guard hold(table_lock_);
  if (uid != 0 && owners_) {
    // Runs under table_lock_, which is not recursive: the callback must not call UserOf, SetOwners
    // or UsersHeld.
    const std::uint32_t owner = owners_(uid);
    uid = owner == 0 ? uid : owner;  // nobody else's uid counts in root's reserve
  }
  std::weak_ptr<User>& entry = table_[uid];
  if (auto user = entry.lock()) return user;
  // Each charge holds its user, so this deleter runs only after all of the user's charges are
  // given back.
  std::shared_ptr<User> user(new User(*this, uid), [](User* gone) {
    gone->owner_.Forget(gone);
    delete gone;
  });
  entry = user;
  return user;
}

void UserAccounting::Forget(const User* user) {
  std::lock_guard hold(table_lock_);
  const auto it = table_.find(user->uid_);
  // A user made again since this one's last holder let go keeps its entry.
  if (it != table_.end() && it->second.expired()) table_.erase(it);
}

std::optional<Charge> UserAccounting::TryCharge(const std::shared_ptr<User>& user, Resource resource,
                                                std::uint64_t amount, Refusal* why) {
  const Refusal refusal = Take(*user, resource, amount);
  if (why != nullptr) *why = refusal;
  if (refusal != Refusal::kNone) return std::nullopt;
  return Charge(user, resource, amount);
}

Refusal UserAccounting::Take(User& user, Resource resource, std::uint64_t amount) {
  const std::size_t i = Index(resource);
  const Limit& limit = limits_[i];
  const bool root = user.uid_ == 0;
  if (root && limit.root_unbounded) {
    user.used_[i].fetch_add(amount, std::memory_order_relaxed);
    all_[i].fetch_add(amount, std::memory_order_relaxed);
    return Refusal::kNone;
  }
  const std::uint64_t own_bound = root && !limit.root_per_user ? kUnlimited : limit.per_user;
  if (!TryAdd(user.used_[i], amount, own_bound)) return Refusal::kUserShare;
  // A total of 100 with a reserve of 10 leaves the users 90; min makes a reserve above the total
  // leave 0 instead of wrapping.
  const std::uint64_t users_room =
      limit.total == kUnlimited ? kUnlimited : limit.total - std::min(limit.total, limit.root_reserve);
  // With reserve_counts_root the users' sum is only recorded here, and their room is applied to
  // everyone's count below. If root holds 20 of 100 with 10 reserved, the users then stop at 70
  // instead of 80.
  if (!root && !TryAdd(users_[i], amount, limit.reserve_counts_root ? kUnlimited : users_room)) {
    user.used_[i].fetch_sub(amount, std::memory_order_relaxed);
    return Refusal::kTotal;
  }
  // Where root is bounded elsewhere, a burst of its own takes no user's place: the users
  // are held to their room alone.
  const std::uint64_t all_bound = limit.root_unbounded ? kUnlimited
                                  : !root && limit.reserve_counts_root ? users_room
                                                                       : limit.total;
  if (!TryAdd(all_[i], amount, all_bound)) {
    if (!root) users_[i].fetch_sub(amount, std::memory_order_relaxed);
    user.used_[i].fetch_sub(amount, std::memory_order_relaxed);
    return Refusal::kTotal;
  }
  return Refusal::kNone;
}

void UserAccounting::Give(User& user, Resource resource, std::uint64_t amount) {
  const std::size_t i = Index(resource);
  // Nothing stops a count from wrapping below zero, so the amount must be one that Take added;
  // Charge::Shrink clamps to what is held for this reason.
  all_[i].fetch_sub(amount, std::memory_order_relaxed);
  if (user.uid_ != 0) users_[i].fetch_sub(amount, std::memory_order_relaxed);
  user.used_[i].fetch_sub(amount, std::memory_order_relaxed);
}

std::uint64_t UserAccounting::InUse(std::uint32_t uid, Resource resource) {
  std::shared_ptr<User> user;
  {
    std::lock_guard hold(table_lock_);
    const auto it = table_.find(uid);
    if (it != table_.end()) user = it->second.lock();
  }
  // Let go outside the lock: the last holder's going takes it.
  return user ? user->InUse(resource) : 0;
}

std::size_t UserAccounting::UsersHeld() {
  std::lock_guard hold(table_lock_);
  return table_.size();
}

bool UserAccounting::AllowLogLine(LogLine kind, std::uint32_t uid, std::uint64_t& suppressed) {
  return (kind == LogLine::kRefusal ? refusal_lines_ : denial_lines_).Allow(uid, suppressed);
}

}  // namespace privhelper::accounting
