// The kept-process rules on a fake source of descriptors: no /proc, time given by hand.
#include "inspect/kept_processes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace privhelper::inspect {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::nanoseconds;

// The processes of a fake machine: each pid has a generation (a later process that took
// the pid) and may have ended. Counts the descriptors open on it.
class FakeMachine {
 public:
  void Start(int pid) {
    std::lock_guard hold(lock_);
    ++generation_[pid];
    alive_.insert(pid);
  }
  void End(int pid) {
    std::lock_guard hold(lock_);
    alive_.erase(pid);
  }
  bool Is(int pid, int generation) const {
    std::lock_guard hold(lock_);
    const auto at = generation_.find(pid);
    return alive_.count(pid) != 0 && at != generation_.end() && at->second == generation;
  }
  int GenerationOf(int pid) const {
    std::lock_guard hold(lock_);
    const auto at = generation_.find(pid);
    return alive_.count(pid) == 0 || at == generation_.end() ? 0 : at->second;
  }
  std::atomic<int> open{0};
  // The next opens fail for want of descriptors.
  std::atomic<int> exhausted_opens{0};

 private:
  mutable std::mutex lock_;
  std::map<int, int> generation_;
  std::set<int> alive_;
};

// An open descriptor of one process, or of one file beside it.
class FakeDescriptor {
 public:
  FakeDescriptor() = default;
  FakeDescriptor(FakeMachine& machine, int pid, int generation)
      : machine_(&machine), pid_(pid), generation_(generation) {
    ++machine.open;
  }
  FakeDescriptor(FakeDescriptor&& other) noexcept { *this = std::move(other); }
  FakeDescriptor& operator=(FakeDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      machine_ = std::exchange(other.machine_, nullptr);
      pid_ = other.pid_;
      generation_ = other.generation_;
      beside_ = std::move(other.beside_);
    }
    return *this;
  }
  ~FakeDescriptor() { Close(); }
  explicit operator bool() const { return machine_ != nullptr; }
  int pid() const { return pid_; }
  int generation() const { return generation_; }
  // Files kept beside the process's own descriptor.
  std::vector<FakeDescriptor> beside_;

 private:
  void Close() {
    if (machine_ != nullptr) --machine_->open;
    machine_ = nullptr;
    beside_.clear();
  }
  FakeMachine* machine_ = nullptr;
  int pid_ = 0;
  int generation_ = 0;
};

using Table = KeptProcesses<FakeDescriptor>;

// Opens what the machine has; the reads say which process they read.
class Reader {
 public:
  explicit Reader(FakeMachine& machine) : machine_(machine) {}

  FakeDescriptor Open(int pid) {
    ended_ = exhausted_ = false;
    if (machine_.exhausted_opens > 0) {
      --machine_.exhausted_opens;
      exhausted_ = true;
      return {};
    }
    const int generation = machine_.GenerationOf(pid);
    if (generation == 0) return {};
    return FakeDescriptor(machine_, pid, generation);
  }
  bool Ended() const { return ended_; }
  bool Exhausted() const { return exhausted_; }

  // The generation read, 0 when the read failed; `files` more are kept when allowed.
  int Read(Table& table, int pid, Time now, KeptRead* outcome = nullptr, int files = 0) {
    int read = 0;
    const KeptRead result = table.ReadProcess(pid, now, *this, [&](Table::Kept& kept) {
      FakeDescriptor& process = kept.descriptor();
      if (!machine_.Is(process.pid(), process.generation())) {
        ended_ = true;
        return false;
      }
      for (int i = static_cast<int>(process.beside_.size()); i < files; ++i) {
        if (!kept.ChargeOne()) break;
        process.beside_.emplace_back(machine_, pid, process.generation());
      }
      read = process.generation();
      return true;
    });
    if (outcome != nullptr) *outcome = result;
    return result == KeptRead::kDone ? read : 0;
  }

 private:
  FakeMachine& machine_;
  bool ended_ = false;
  bool exhausted_ = false;
};

struct BudgetStep {
  std::uint32_t uid;
  int count;  // charged when positive, released when negative
  bool charged;
  int used_after;
};

// Total 10, share 4: a user past its share and anyone past the total are refused, root
// is held to the total alone, and what is released may be charged again.
TEST(KeptBudgetTest, ShareAndTotal) {
  SharedKeptBudget budget(10, 4);
  const std::vector<BudgetStep> steps = {
      {1000, 3, true, 3},  {1000, 1, true, 4},  {1000, 1, false, 4},  // 1000 at its share
      {1001, 4, true, 8},  {1001, 1, false, 8},                       // 1001 at its share
      {0, 2, true, 10},    {0, 1, false, 10},                         // root at the total only
      {1002, 1, false, 10},                                           // within its share, past the total
      {1000, -2, true, 8}, {1002, 2, true, 10}, {1000, 1, false, 10},
      {0, -2, true, 8},    {1000, 2, true, 10},  {1000, 1, false, 10},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const BudgetStep& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ", uid " + std::to_string(step.uid));
    if (step.count > 0) {
      EXPECT_EQ(budget.TryCharge(step.uid, step.count), step.charged);
    } else {
      budget.Release(step.uid, -step.count);
    }
    EXPECT_EQ(budget.used(), step.used_after);
  }
  EXPECT_EQ(budget.used_by(1000), 4);
  EXPECT_EQ(budget.used_by(1001), 4);
  EXPECT_EQ(budget.used_by(0), 0);
}

// Room for three: the least recently asked goes first, a process keeps files beside it
// only within the budget, and nothing open is ever uncounted.
TEST(KeptTableTest, EvictsTheLeastRecentlyAsked) {
  FakeMachine machine;
  for (int pid = 1; pid <= 4; ++pid) machine.Start(pid);
  SharedKeptBudget budget(3, 3);
  Reader reader(machine);
  {
    Table table(budget, 0, 10s);
    for (int pid : {1, 2, 3, 1, 4}) {
      table.BeginRequest();
      EXPECT_EQ(reader.Read(table, pid, 0s), 1) << pid;
    }
    // 2 was the least recently asked when 4 came.
    EXPECT_EQ(table.charged(), 3);
    EXPECT_EQ(machine.open, 3);
    EXPECT_EQ(budget.used(), 3);

    // Two files beside 4 push out 3 and 1; a third has no room left.
    table.BeginRequest();
    EXPECT_EQ(reader.Read(table, 4, 0s, nullptr, 3), 1);
    EXPECT_EQ(table.charged(), 3);
    EXPECT_EQ(machine.open, 3);
  }
  EXPECT_EQ(machine.open, 0);
  EXPECT_EQ(budget.used(), 0);
}

// One user's connections together hold its share; another user's scan is kept within
// its own. A connection with nothing of its own to give up keeps only the process at
// hand, outside the budget, and never a second one.
TEST(KeptTableTest, EachUserIsHeldToItsShare) {
  FakeMachine machine;
  for (int pid = 1; pid <= 20; ++pid) machine.Start(pid);
  SharedKeptBudget budget(12, 5);
  Reader reader(machine);
  Table first(budget, 1000, 10s), second(budget, 1000, 10s), other(budget, 1001, 10s);
  for (int pid = 1; pid <= 8; ++pid) EXPECT_EQ(reader.Read(first, pid, 0s), 1);
  EXPECT_EQ(first.charged(), 5) << "its share, the most recently asked";
  for (int pid = 9; pid <= 12; ++pid) EXPECT_EQ(reader.Read(second, pid, 0s), 1) << pid;
  EXPECT_EQ(second.charged(), 0);
  EXPECT_EQ(machine.open, 5 + 1) << "the first's share and the second's process at hand";

  for (int pid = 13; pid <= 17; ++pid) EXPECT_EQ(reader.Read(other, pid, 0s), 1);
  EXPECT_EQ(other.charged(), 5) << "served within its share";
  EXPECT_EQ(budget.used_by(1000), 5);
  EXPECT_EQ(budget.used(), 10);
}

struct ExpiryCase {
  const char* name;
  Time asked_again;  // 0: never asked again
  Time sweep;
  int kept_after;
};

// A process not asked for within the expiry is given back; asking again in a later
// request starts its expiry anew.
TEST(KeptTableTest, ExpiryCountsFromTheLastRequestThatAsked) {
  const std::vector<ExpiryCase> cases = {
      {"swept before the expiry", 0s, 9s, 2},
      {"swept at the expiry", 0s, 10s, 0},
      {"asked again, swept after the first expiry", 6s, 12s, 1},
      {"asked again, swept after the second expiry", 6s, 16s, 0},
  };
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    machine.Start(1);
    machine.Start(2);
    SharedKeptBudget budget(10, 10);
    Reader reader(machine);
    Table table(budget, 1000, 10s);
    table.BeginRequest();
    ASSERT_EQ(reader.Read(table, 1, 0s), 1);
    ASSERT_EQ(reader.Read(table, 2, 0s), 1);
    table.EndRequest();
    if (c.asked_again > 0s) {
      table.BeginRequest();
      ASSERT_EQ(reader.Read(table, 1, c.asked_again), 1);
      table.EndRequest();
    }
    table.Expire(c.sweep);
    EXPECT_EQ(table.charged(), c.kept_after);
    EXPECT_EQ(machine.open, c.kept_after);
    EXPECT_EQ(budget.used(), c.kept_after);
  }
}

// What one request spans: once it has read a process that then ends, it never goes on
// with the process that took the pid, even when what it kept was swept meanwhile; the
// next request reads the newcomer. Between requests a reused pid is read afresh.
TEST(KeptTableTest, ARequestAnswersForOneProcess) {
  FakeMachine machine;
  machine.Start(7);
  SharedKeptBudget budget(10, 10);
  Reader reader(machine);
  Table table(budget, 1000, 10s);
  KeptRead outcome{};

  table.BeginRequest();
  ASSERT_EQ(reader.Read(table, 7, 0s), 1);
  table.EndRequest();
  machine.End(7);
  machine.Start(7);
  table.BeginRequest();
  EXPECT_EQ(reader.Read(table, 7, 1s), 2) << "between requests: the newcomer";

  machine.End(7);
  machine.Start(7);
  EXPECT_EQ(reader.Read(table, 7, 1s, &outcome), 0);
  EXPECT_EQ(outcome, KeptRead::kEnded);
  EXPECT_EQ(reader.Read(table, 7, 1s, &outcome), 0) << "every later read of the request";
  EXPECT_EQ(outcome, KeptRead::kEnded);
  EXPECT_EQ(machine.open, 0);
  table.EndRequest();

  // Swept while its request is in progress: closed, yet the request still ends there.
  table.BeginRequest();
  ASSERT_EQ(reader.Read(table, 7, 2s), 3);
  table.Expire(20s);
  EXPECT_EQ(machine.open, 0);
  machine.End(7);
  machine.Start(7);
  EXPECT_EQ(reader.Read(table, 7, 20s, &outcome), 0);
  EXPECT_EQ(outcome, KeptRead::kEnded);
  table.EndRequest();
  table.BeginRequest();
  EXPECT_EQ(reader.Read(table, 7, 21s), 4);

  // A process that was never there fails as the open did.
  EXPECT_EQ(reader.Read(table, 99, 21s, &outcome), 0);
  EXPECT_EQ(outcome, KeptRead::kFailed);
}

// Out of descriptors, what the table keeps gives way to the process at hand.
TEST(KeptTableTest, RunningOutOfDescriptorsLetsGoOfTheKept) {
  FakeMachine machine;
  for (int pid = 1; pid <= 4; ++pid) machine.Start(pid);
  SharedKeptBudget budget(10, 10);
  Reader reader(machine);
  Table table(budget, 1000, 10s);
  for (int pid = 1; pid <= 3; ++pid) ASSERT_EQ(reader.Read(table, pid, 0s), 1);
  machine.exhausted_opens = 1;
  EXPECT_EQ(reader.Read(table, 4, 0s), 1);
  EXPECT_EQ(machine.open, 1);
  EXPECT_EQ(table.charged(), 1);
}

// A connection's thread blocked (its peer sends nothing) after a scan: the sweeper,
// from its own thread, gives back everything it kept; the connection then reads on.
TEST(KeptTableTest, TheSweeperExpiresATableWhoseThreadIsBlocked) {
  FakeMachine machine;
  for (int pid = 1; pid <= 50; ++pid) machine.Start(pid);
  SharedKeptBudget budget(100, 100);
  KeptTables<FakeDescriptor> tables;
  std::mutex lock;
  std::condition_variable changed;
  bool scanned = false, swept = false;
  int read_after = 0;
  std::thread connection([&] {
    Reader reader(machine);
    Table table(budget, 1000, 10s);
    tables.Add(table);
    table.BeginRequest();
    for (int pid = 1; pid <= 50; ++pid) reader.Read(table, pid, 1s);
    table.EndRequest();
    std::unique_lock hold(lock);
    scanned = true;
    changed.notify_all();
    changed.wait(hold, [&] { return swept; });  // blocked, as in a wait for its peer
    hold.unlock();
    table.BeginRequest();
    read_after = reader.Read(table, 9, 12s);
    tables.Remove(table);
  });
  {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return scanned; });
  }
  EXPECT_EQ(machine.open, 50);
  tables.ExpireAll(5s);
  EXPECT_EQ(machine.open, 50) << "asked within the expiry";
  tables.ExpireAll(11s);
  EXPECT_EQ(machine.open, 0);
  EXPECT_EQ(budget.used(), 0);
  {
    std::lock_guard hold(lock);
    swept = true;
  }
  changed.notify_all();
  connection.join();
  EXPECT_EQ(read_after, 1);
  EXPECT_EQ(machine.open, 0) << "its table ended with its thread";
  EXPECT_TRUE(tables.empty());
}

// Connections reading while the sweeper expires them, processes ending and starting
// meanwhile: a request never reads a later process of a pid it has read, whatever the
// sweeper closed under it, and nothing stays open once the connections end.
TEST(KeptTableTest, SweepingRacesNoRequest) {
  FakeMachine machine;
  for (int pid = 1; pid <= 40; ++pid) machine.Start(pid);
  SharedKeptBudget budget(30, 12);
  KeptTables<FakeDescriptor> tables;
  std::atomic<bool> done{false};
  std::atomic<int> went_on{0};
  std::vector<std::thread> connections;
  for (std::uint32_t uid : {1000u, 1000u, 1001u}) {
    connections.emplace_back([&, uid] {
      Reader reader(machine);
      Table table(budget, uid, 10s);
      tables.Add(table);
      for (int round = 0; round < 300; ++round) {
        for (int pid = 1; pid <= 40; ++pid) {
          const Time now = Time(round * 1s);
          table.BeginRequest();
          const int first = reader.Read(table, pid, now, nullptr, 2);
          const int second = reader.Read(table, pid, now, nullptr, 2);
          if (first != 0 && second != 0 && second != first) ++went_on;
          table.EndRequest();
        }
      }
      tables.Remove(table);
    });
  }
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      const int pid = 1 + i % 40;
      machine.End(pid);
      machine.Start(pid);
    }
  });
  std::thread sweeper([&] {
    for (int i = 0; !done; ++i) tables.ExpireAll(Time(i % 400 * 1s));
  });
  for (std::thread& connection : connections) connection.join();
  done = true;
  churn.join();
  sweeper.join();
  EXPECT_EQ(went_on, 0);
  EXPECT_EQ(machine.open, 0);
  EXPECT_EQ(budget.used(), 0);
}

}  // namespace
}  // namespace privhelper::inspect
