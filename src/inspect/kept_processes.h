// The processes a connection keeps open between its requests, so that a client that
// asks again costs no path lookup or open: how many descriptors, whose, for how long,
// and what one request spans. The platform opens and reads; these are the rules.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace privhelper::inspect {

// What the kept descriptors of all connections together may hold, charged to the
// connection's user. The daemon's user accounting may stand in for the default below.
class KeptBudget {
 public:
  virtual ~KeptBudget() = default;
  // Charges `count` descriptors to `uid`; past what may be held, charges nothing and
  // answers false.
  virtual bool TryCharge(std::uint32_t uid, int count) = 0;
  virtual void Release(std::uint32_t uid, int count) = 0;
};

// A daemon-wide total and a share of it for each user; root is held to the total alone.
class SharedKeptBudget final : public KeptBudget {
 public:
  SharedKeptBudget(int total, int share) : total_(total), share_(share) {}

  // A quarter of the total: one user's full scan of a large machine is kept, and four
  // users at their share still leave nothing over the total.
  static int DefaultShare(int total) { return total / 4; }

  bool TryCharge(std::uint32_t uid, int count) override {
    std::lock_guard hold(lock_);
    const auto at = by_user_.find(uid);
    const int mine = at == by_user_.end() ? 0 : at->second;
    if (used_ + count > total_ || (uid != 0 && mine + count > share_)) return false;
    used_ += count;
    by_user_[uid] = mine + count;
    return true;
  }

  void Release(std::uint32_t uid, int count) override {
    std::lock_guard hold(lock_);
    const auto at = by_user_.find(uid);
    if (at == by_user_.end()) return;
    used_ -= count;
    if ((at->second -= count) <= 0) by_user_.erase(at);
  }

  int used() const {
    std::lock_guard hold(lock_);
    return used_;
  }
  int used_by(std::uint32_t uid) const {
    std::lock_guard hold(lock_);
    const auto at = by_user_.find(uid);
    return at == by_user_.end() ? 0 : at->second;
  }

 private:
  mutable std::mutex lock_;
  const int total_;
  const int share_;
  int used_ = 0;
  std::unordered_map<std::uint32_t, int> by_user_;
};

// How a read through the table ended.
enum class KeptRead {
  kDone,
  kFailed,  // the open or the read failed; the source says why
  kEnded,   // the process this request already answered for has ended
};

// One connection's processes, most recently asked first. `Descriptor` is what the
// platform opens for a process (movable; false when empty); a process's entry holds
// one charge for it and one for each further file the read keeps beside it.
//
// A request answers for one process from start to end: once it has read through a
// process that then ends, its later reads of that pid end too, rather than go on with
// whichever process took the pid. A process not asked for within `expiry` is given
// back, by its own thread or by any other (the sweeper), whether or not the owning
// thread is blocked: every entry is touched under the table's lock. When the budget is
// spent the table lets go of its own least recently asked processes; with nothing of
// its own to give up it keeps the process at hand outside the budget, one at a time.
template <typename Descriptor>
class KeptProcesses {
 public:
  using Time = std::chrono::nanoseconds;  // a monotonic clock's reading

 private:
  struct Entry;

 public:
  // What a read may do with the process it was given.
  class Kept {
   public:
    Descriptor& descriptor() { return entry_.descriptor; }
    // True when the process is charged to the budget: only then may it keep more.
    bool charged() const { return entry_.charged > 0; }
    // Charges one more descriptor kept beside it, letting go of the table's least
    // recently asked processes (never this one) if the budget is spent.
    bool ChargeOne() {
      if (!charged() || !table_.Charge(&entry_)) return false;
      ++entry_.charged;
      return true;
    }

   private:
    friend class KeptProcesses;
    Kept(KeptProcesses& table, Entry& entry) : table_(table), entry_(entry) {}
    KeptProcesses& table_;
    Entry& entry_;
  };

  KeptProcesses(KeptBudget& budget, std::uint32_t uid, Time expiry)
      : budget_(budget), uid_(uid), expiry_(expiry) {}
  ~KeptProcesses() { Clear(); }
  KeptProcesses(const KeptProcesses&) = delete;
  KeptProcesses& operator=(const KeptProcesses&) = delete;

  // Every request passes here, most of them reading no process: no lock. A request
  // takes the table's lock before it reads through an entry, so the sweeper, which
  // reads these under it, sees them as set for any entry the request has used.
  void BeginRequest() {
    request_.fetch_add(1);
    in_request_.store(true);
  }
  void EndRequest() { in_request_.store(false); }

  // `read(Kept&)` through what is kept for `pid`, or through a fresh descriptor from
  // `source.Open(pid)` that is then kept. After a failed read `source.Ended()` tells
  // whether the process is gone; after a failed open `source.Exhausted()` whether
  // descriptors ran out, in which case what the table keeps gives way to this read.
  template <typename Source, typename Read>
  KeptRead ReadProcess(int pid, Time now, Source& source, Read read) {
    std::lock_guard hold(lock_);
    if (const auto at = by_pid_.find(pid); at != by_pid_.end()) {
      order_.splice(order_.begin(), order_, at->second);
      Entry& entry = *at->second;
      const bool read_before = entry.request == request_;
      if (entry.ended) {
        if (read_before) return KeptRead::kEnded;
        Remove(entry);
      } else {
        if (!read_before) Ask(entry, now);
        Kept kept(*this, entry);
        if (read(kept)) return KeptRead::kDone;
        // Anything but the process's end is an answer; its end may mean the pid is taken.
        if (!source.Ended()) return KeptRead::kFailed;
        if (read_before) {
          End(entry);
          return KeptRead::kEnded;
        }
        Remove(entry);
      }
    }
    Descriptor fresh = source.Open(pid);
    if (!fresh && source.Exhausted() && !order_.empty()) {
      Clear(hold);
      fresh = source.Open(pid);
    }
    if (!fresh) return KeptRead::kFailed;
    Entry& entry = Add(pid, std::move(fresh));
    Ask(entry, now);
    Kept kept(*this, entry);
    return read(kept) ? KeptRead::kDone : KeptRead::kFailed;
  }

  // Gives back what was not asked for within the expiry. A process of the request in
  // progress is closed but still known as ended, so that the request goes on with no
  // other process of its pid.
  void Expire(Time now) {
    std::lock_guard hold(lock_);
    for (auto at = order_.begin(); at != order_.end();) {
      Entry& entry = *at++;
      const bool current = in_request_ && entry.request == request_;
      if (entry.ended && !current) {
        Remove(entry);
      } else if (entry.asked + expiry_ <= now) {
        if (current) {
          End(entry);
        } else {
          Remove(entry);
        }
      }
    }
  }

  void Clear() {
    std::lock_guard hold(lock_);
    Clear(hold);
  }

  // Descriptors charged to the budget now.
  int charged() const {
    std::lock_guard hold(lock_);
    int total = 0;
    for (const Entry& entry : order_) total += entry.charged;
    return total;
  }

 private:
  struct Entry {
    int pid = 0;
    Descriptor descriptor;
    int charged = 0;
    std::uint64_t request = 0;  // the last request that read through it
    Time asked{};               // when that request first did
    bool ended = false;         // it ended while that request read it; nothing is open
  };

  void Ask(Entry& entry, Time now) {
    entry.request = request_;
    entry.asked = now;
  }

  // Keeps a fresh process, charged when the budget allows; only one process at a time
  // is kept uncharged.
  Entry& Add(int pid, Descriptor descriptor) {
    if (uncharged_ != 0) {
      if (const auto at = by_pid_.find(uncharged_); at != by_pid_.end()) Remove(*at->second);
      uncharged_ = 0;
    }
    order_.emplace_front();
    Entry& entry = order_.front();
    entry.pid = pid;
    entry.descriptor = std::move(descriptor);
    by_pid_[pid] = order_.begin();
    if (Charge(&entry)) {
      entry.charged = 1;
    } else {
      uncharged_ = pid;
    }
    return entry;
  }

  // One descriptor more for `keep`, letting go of the least recently asked processes.
  bool Charge(const Entry* keep) {
    for (;;) {
      if (budget_.TryCharge(uid_, 1)) return true;
      Entry* victim = nullptr;
      for (auto at = order_.rbegin(); at != order_.rend(); ++at) {
        if (at->charged > 0 && &*at != keep) {
          victim = &*at;
          break;
        }
      }
      if (victim == nullptr) return false;
      Remove(*victim);
    }
  }

  void Release(Entry& entry) {
    entry.descriptor = Descriptor();
    if (entry.charged > 0) budget_.Release(uid_, entry.charged);
    entry.charged = 0;
  }

  void End(Entry& entry) {
    Release(entry);
    entry.ended = true;
  }

  void Remove(Entry& entry) {
    Release(entry);
    if (uncharged_ == entry.pid) uncharged_ = 0;
    const auto at = by_pid_.find(entry.pid);
    const auto position = at->second;
    by_pid_.erase(at);
    order_.erase(position);
  }

  void Clear(const std::lock_guard<std::mutex>&) {
    while (!order_.empty()) Remove(order_.back());
  }

  KeptBudget& budget_;
  const std::uint32_t uid_;
  const Time expiry_;
  mutable std::mutex lock_;
  // Guarded by lock_:
  std::list<Entry> order_;
  std::unordered_map<int, typename std::list<Entry>::iterator> by_pid_;
  int uncharged_ = 0;  // the pid of the one process kept outside the budget, or 0
  std::atomic<std::uint64_t> request_{0};
  std::atomic<bool> in_request_{false};
};

// Every live table of a reader, for the sweeper that expires them all while their
// threads are blocked. A table is added when its connection starts and removed before
// it is destroyed.
template <typename Descriptor>
class KeptTables {
 public:
  using Table = KeptProcesses<Descriptor>;

  void Add(Table& table) {
    std::lock_guard hold(lock_);
    tables_.push_back(&table);
  }
  void Remove(Table& table) {
    std::lock_guard hold(lock_);
    std::erase(tables_, &table);
  }
  void ExpireAll(typename Table::Time now) {
    std::lock_guard hold(lock_);
    for (Table* table : tables_) table->Expire(now);
  }
  int charged() const {
    std::lock_guard hold(lock_);
    int total = 0;
    for (const Table* table : tables_) total += table->charged();
    return total;
  }
  bool empty() const {
    std::lock_guard hold(lock_);
    return tables_.empty();
  }

 private:
  mutable std::mutex lock_;
  std::vector<Table*> tables_;  // guarded by lock_
};

}  // namespace privhelper::inspect
