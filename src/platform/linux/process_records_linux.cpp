/*
 * Answers queries about processes by reading the text files under a proc root, parsing them and
 * building fixed-layout binary records. Process queries go through WithProcess, which opens the
 * process's directory for the one call or, when the calling thread has a session, takes it from
 * that session's table of kept descriptors. Fixed-size records reach the caller's buffer only once
 * they are complete; failures travel as false, 0 or -1 with the reason in errno. Sessions form a
 * chain per thread, while one sweeper thread per records object expires what their tables keep, so
 * the object must outlive its sessions.
 */
#include "platform/linux/process_records_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace privhelper::linux_platform {

namespace {

// Room for the fixed-size /proc files; a file that fills its buffer is taken as cut.
constexpr std::size_t kStatCapacity = 2048;
constexpr std::size_t kStatusCapacity = 16384;
constexpr std::size_t kSmallCapacity = 1024;
// The size query leaves room for descriptors opened before the list is read.
constexpr int kListSlack = 16;

// Reads a whole small file relative to `dir`; false when it cannot be read, is empty,
// or does not fit. errno tells why.
// The text of a read of `n` bytes into `buffer`: none when it failed, was empty or
// filled the buffer (it may not have fitted), with errno saying why.
bool SmallText(ssize_t n, const char* buffer, std::size_t capacity, std::string_view& text) {
  // A failed read has already set errno, which is passed on as it is.
  if (n < 0) return false;
  // A read that fills the buffer cannot be told from a cut one: of a 2048-byte buffer, 2047 bytes
  // are accepted and 2048 refused.
  if (n == 0 || static_cast<std::size_t>(n) == capacity) {
    errno = ESRCH;
    return false;
  }
  // The view points into `buffer`, so it holds only until that buffer is used again.
  text = std::string_view(buffer, static_cast<std::size_t>(n));
  return true;
}

// For files that are opened by path at each read and never kept.
bool ReadSmall(int dir, const char* path, char* buffer, std::size_t capacity,
               std::string_view& text) {
  return SmallText(ReadRecordAt(dir, path, buffer, capacity), buffer, capacity, text);
}

// Calls `each(name)` for every entry of an open directory but "." and "..", until it
// returns false. False on a read error.
template <typename Each>
bool ForEachEntry(int dir_fd, Each each) {
  // Aligned because the dirent64 records are read in place.
  alignas(8) char buffer[8192];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::getdents64(dir_fd, buffer, sizeof buffer); });
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records vary in length and d_reclen leads to the next one. The step is taken before the
      // name is looked at, so that skipping an entry cannot loop on it.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // Stopping early is the callback's choice and counts as success.
      if (!each(name)) return true;
    }
  }
}

// Lines of a file read through a fixed buffer. A line longer than the buffer is cut
// to its first part and the rest skipped.
class LineReader {
 public:
  // Borrows the descriptor: the caller keeps it open while the reader is in use, and closes it.
  explicit LineReader(int fd) : fd_(fd) {}

  // Hands out the next line without its newline. The view points into buffer_ and holds until the
  // next call. False means the end of the file or a failed read, which failed() tells apart. The
  // bytes not yet handed out are those from start_ up to end_.
  bool Next(std::string_view& line) {
    for (;;) {
      const char* newline =
          static_cast<const char*>(std::memchr(buffer_ + start_, '\n', end_ - start_));
      if (newline != nullptr) {
        const std::size_t length = static_cast<std::size_t>(newline - (buffer_ + start_));
        // When skipping, this newline ends the tail of a line that was already handed out cut: the
        // tail is consumed silently and the line after it is an ordinary one again.
        const bool skip = skipping_;
        skipping_ = false;
        line = std::string_view(buffer_ + start_, length);
        start_ += length + 1;
        if (skip) continue;
        return true;
      }
      if (eof_) {
        // A last line without a newline is still handed out, unless it is the tail of a cut line.
        if (start_ == end_ || skipping_) return false;
        line = std::string_view(buffer_ + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      // The buffer is full from its first byte and holds no newline. Of a line of 10000 bytes the
      // first 4096 are handed out, the next 4096 are dropped here, and the last 1808 go when their
      // newline is found.
      if (start_ == 0 && end_ == sizeof buffer_) {
        // Too long: hand out what there is, drop the rest of the line.
        line = std::string_view(buffer_, end_);
        // Only the indexes are reset; the bytes stay in place, so `line` holds until the next read
        // overwrites them.
        start_ = end_ = 0;
        const bool skip = skipping_;
        skipping_ = true;
        if (skip) continue;
        return true;
      }
      // Moves the partial line to the front to make room. The branch above has taken the case of a
      // full buffer with nothing to move, so the read below never asks for 0 bytes, whose result
      // would look like the end of the file.
      std::memmove(buffer_, buffer_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      const ssize_t n =
          RetryEintr([&] { return ::read(fd_, buffer_ + end_, sizeof buffer_ - end_); });
      if (n < 0) {
        failed_ = true;
        return false;
      }
      // What is still held is dealt with on the next turn, by the eof_ branch.
      if (n == 0) eof_ = true;
      end_ += static_cast<std::size_t>(n);
    }
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  char buffer_[4096];
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false, failed_ = false, skipping_ = false;
};

std::uint64_t NowNs(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int32_t VnodeType(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return kVnodeRegular;
    case S_IFDIR:
      return kVnodeDirectory;
    case S_IFBLK:
      return kVnodeBlock;
    case S_IFCHR:
      return kVnodeCharacter;
    case S_IFLNK:
      return kVnodeLink;
    case S_IFSOCK:
      return kVnodeSocket;
    case S_IFIFO:
      return kVnodeFifo;
    default:
      return kVnodeNone;
  }
}

// Copies the record whole or not at all, and returns the bytes written. A null or short buffer
// gives 0 with ENOMEM; in a longer one the bytes past the record are left alone.
template <typename Record>
int CopyRecord(const Record& record, void* buffer, int size) {
  if (buffer == nullptr || size < static_cast<int>(sizeof record)) {
    errno = ENOMEM;
    return 0;
  }
  std::memcpy(buffer, &record, sizeof record);
  return static_cast<int>(sizeof record);
}

// Time for the expiry of kept descriptors. Setting the wall clock does not move it, and the coarse
// variant gives up precision for a cheaper read.
std::chrono::nanoseconds CoarseNow() { return std::chrono::nanoseconds(NowNs(CLOCK_MONOTONIC_COARSE)); }

}  // namespace

// What the readers need to reach one process. `dir` is borrowed: whoever fills this in keeps it
// open during the read.
struct LinuxProcessRecords::RecordFiles {
  int dir = -1;
  KeptTable::Kept* kept = nullptr;  // null: every file is opened and closed by the read
};

namespace {

// The session this thread serves, innermost first: each links to the one it covers.
thread_local LinuxProcessRecords::Session* t_session = nullptr;

// Reads one record file of a process: again from its start through a kept descriptor,
// or by opening it relative to `dir`, keeping it when `kept` may keep files and the
// budget allows.
bool ReadRecordFile(int dir, KeptTable::Kept* kept, KeptFile which, const char* path, char* buffer,
                    std::size_t capacity, std::string_view& text) {
  ssize_t n = -1;
  if (kept != nullptr && kept->descriptor().files[which]) {
    // Reading at offset 0 makes proc produce the text afresh, so a kept descriptor still shows
    // current values, and there is no file position to rewind.
    n = RetryEintr([&] { return ::pread(kept->descriptor().files[which].get(), buffer, capacity, 0); });
  } else if (kept != nullptr && kept->charged()) {
    // Opened here and not through ReadRecordAt, because the descriptor has to outlast the read if
    // it is to be kept.
    UniqueFd file = OpenAt(dir, path, O_RDONLY);
    if (!file) return false;
    n = RetryEintr([&] { return ::read(file.get(), buffer, capacity); });
    const int error = errno;
    // A file whose read failed is not kept. When ChargeOne refuses, the file closes at the end of
    // this block and the text just read is still used.
    if (n >= 0 && kept->ChargeOne()) kept->descriptor().files[which] = std::move(file);
    errno = error;
  } else {
    n = ReadRecordAt(dir, path, buffer, capacity);
  }
  return SmallText(n, buffer, capacity, text);
}

std::shared_ptr<inspect::KeptBudget> SharedBudget(int total) {
  return std::make_shared<inspect::SharedKeptBudget>(total, inspect::SharedKeptBudget::DefaultShare(total));
}

}  // namespace

// Three quarters of the soft descriptor limit, at most 6144, so that a quarter stays free for
// everything else. A limit of 1024 gives 1024 / 4 * 3 = 768; no limit counts as 12288, whose 9216
// is held to 6144. Dividing first keeps a very large limit from overflowing. When the limit cannot
// be read, the answer is 0.
int LinuxProcessRecords::DefaultKeptDescriptors() {
  constexpr rlim_t kMost = 6144;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? kMost * 2 : limit.rlim_cur;
  return static_cast<int>(std::min(kMost, soft / 4 * 3));
}

// Becomes the innermost session of the calling thread and remembers the one it covers. The chain
// is thread-local, so a session has to be destroyed on the thread that opened it. Adding the table
// to tables_ lets the sweeper and KeptDescriptors reach it.
LinuxProcessRecords::Session::Session(LinuxProcessRecords& records, std::uint32_t uid)
    : records_(records), table_(*records.budget_, uid, kKeptExpiry), covered_(t_session) {
  t_session = this;
  records_.tables_.Add(table_);
}

LinuxProcessRecords::Session::~Session() {
  // Done first, so that sweeps through tables_ no longer reach a table that is about to be
  // destroyed.
  records_.tables_.Remove(table_);
  // Sessions may end out of order, so the walk looks for the link that points here, be it
  // t_session or the covered_ of a session further in. With C covering B covering A, ending B
  // leaves C covering A.
  for (Session** at = &t_session; *at != nullptr; at = &(*at)->covered_) {
    if (*at == this) {
      *at = covered_;
      break;
    }
  }
}

std::unique_ptr<LinuxProcessRecords::Session> LinuxProcessRecords::OpenSession(std::uint32_t uid) {
  return std::unique_ptr<Session>(new Session(*this, uid));
}

// Started with the reader, so that a daemon back to idle has the threads it started with.
void LinuxProcessRecords::StartSweeper() {
  try {
    sweeper_ = std::thread([this] {
      // From here on, signals sent to the process as a whole are left to its other threads.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      std::unique_lock wait(sweeper_lock_);
      // Wakes four times in each expiry period, so an expired descriptor stays for roughly a
      // quarter of the period longer. The predicate ends the loop as soon as the destructor has
      // set stopping_.
      while (!sweeper_wake_.wait_for(wait, kKeptExpiry / 4, [this] { return stopping_; })) {
        // The lock is let go during the sweep, so that the destructor can set stopping_ without
        // waiting for the sweep to finish.
        wait.unlock();
        tables_.ExpireAll(CoarseNow());
        wait.lock();
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: what is kept still goes when its connection ends.
  }
}

// Sweeps as though `ahead` had already passed, so a caller can bring expiry about without waiting
// for it.
void LinuxProcessRecords::ExpireKept(std::chrono::nanoseconds ahead) { tables_.ExpireAll(CoarseNow() + ahead); }

int LinuxProcessRecords::KeptDescriptors() const { return tables_.charged(); }

// Finds the innermost session of this thread that belongs to this object, passing over those of
// other records objects; null when there is none.
LinuxProcessRecords::Session* LinuxProcessRecords::CurrentSession() const {
  Session* session = t_session;
  while (session != nullptr && &session->records_ != this) session = session->covered_;
  return session;
}

// Runs `read` on the files of `pid` and passes on its success. Without a session the directory is
// opened for this call and closed when it returns; with one, it comes from the session's table. On
// false the callers take the reason from errno, so `read` must set it when it fails.
template <typename Read>
bool LinuxProcessRecords::WithProcess(int pid, Read read) const {
  Session* session = CurrentSession();
  if (session == nullptr) {
    UniqueFd dir = OpenProcess(pid);
    if (!dir) return false;
    RecordFiles files{dir.get()};
    return read(files);
  }
  // Tells the table how to open a process and what a failure meant: too few descriptors left, or a
  // process that is gone. Both answers come from errno, so nothing may change it between the
  // failure and the question.
  struct Source {
    const LinuxProcessRecords& records;
    KeptFiles Open(int wanted) const {
      KeptFiles opened;
      opened.dir = records.OpenProcess(wanted);
      return opened;
    }
    bool Exhausted() const { return errno == EMFILE || errno == ENFILE; }
    bool Ended() const { return errno == ESRCH || errno == ENOENT; }
  } source{*this};
  const inspect::KeptRead outcome =
      session->table_.ReadProcess(pid, CoarseNow(), source, [&](KeptTable::Kept& kept) {
        // Under a root that is not proc, only the directory comes from the table; the files are
        // opened anew for each read.
        RecordFiles files{kept.descriptor().dir.get(), keep_files_ ? &kept : nullptr};
        return read(files);
      });
  // Callers see one error for an ended process, whichever of ESRCH and ENOENT was met.
  if (outcome == inspect::KeptRead::kEnded) errno = ESRCH;
  return outcome == inspect::KeptRead::kDone;
}

namespace {

// Tells a real proc from an ordinary directory tree by its filesystem type. A root that could not
// be opened also gives false.
bool IsProc(int dir) {
  struct statfs fs {};
  return dir >= 0 && ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

// The root serves only as the base of relative opens, for which O_PATH is enough.
LinuxProcessRecords::LinuxProcessRecords(std::string root, std::optional<int> kept_descriptors)
    : LinuxProcessRecords(OpenAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY),
                          SharedBudget(kept_descriptors ? *kept_descriptors : DefaultKeptDescriptors())) {}

// The shared_ptr made here owns nothing: it points at the caller's budget but shares an empty
// pointer's ownership. `budget` must therefore outlive this object.
LinuxProcessRecords::LinuxProcessRecords(std::string root, inspect::KeptBudget& budget)
    : LinuxProcessRecords(OpenAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY),
                          std::shared_ptr<inspect::KeptBudget>(std::shared_ptr<void>(), &budget)) {}

// keep_files_ is worked out from root_, so root_ must stay declared ahead of it in the class.
LinuxProcessRecords::LinuxProcessRecords(UniqueFd root, std::shared_ptr<inspect::KeptBudget> budget)
    : root_(std::move(root)),
      keep_files_(IsProc(root_.get())),
      budget_(std::move(budget)),
      ticks_per_second_(static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {
  // Started last, when the members that the thread uses have been constructed.
  StartSweeper();
}

LinuxProcessRecords::~LinuxProcessRecords() {
  {
    // Set under the lock: otherwise the sweeper could test stopping_ just before the change, miss
    // the notification and sleep on for a whole interval.
    std::lock_guard hold(sweeper_lock_);
    stopping_ = true;
  }
  sweeper_wake_.notify_all();
  // The thread may never have started. If it did, it uses tables_ and must be over before the
  // members are destroyed.
  if (sweeper_.joinable()) sweeper_.join();
}

UniqueFd LinuxProcessRecords::OpenProcess(int pid) const {
  // Enough for a sign, the ten digits of the longest int and the closing zero.
  char name[16];
  const auto result = std::to_chars(name, name + sizeof name - 1, pid);
  *result.ptr = '\0';
  // Such ids name no process directory and are answered like a process that does not exist.
  if (pid <= 0) {
    errno = ESRCH;
    return UniqueFd();
  }
  UniqueFd dir = OpenAt(root_.get(), name, O_PATH | O_DIRECTORY);
  if (!dir && errno == ENOENT) errno = ESRCH;
  return dir;
}

namespace {

// The wall clock read on both sides of the boot clock: the midpoint is within half the
// gap, and a read that was preempted is taken again.
std::uint64_t MeasureBootWall() {
  std::uint64_t best_gap = UINT64_MAX, best = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t before = NowNs(CLOCK_REALTIME);
    const std::uint64_t boot = NowNs(CLOCK_BOOTTIME);
    const std::uint64_t after = NowNs(CLOCK_REALTIME);
    // Keeps the attempt with the narrowest gap. If the wall clock is set back between the two
    // reads, the unsigned difference wraps to a huge gap and the attempt loses to any ordinary
    // one.
    if (after - before < best_gap) {
      best_gap = after - before;
      // With 1000 before, 1010 after and a boot clock of 400, the gap is 10, the midpoint 1005 and
      // the wall time at boot 605.
      best = before + best_gap / 2 - boot;
    }
    // A gap under 20 microseconds is close enough to spare the remaining attempts.
    if (best_gap < 20000) break;
  }
  return best;
}

// One for the process: every records object, and every thread, answers the same start time.
std::atomic<std::uint64_t> kept_boot_wall{0};

}  // namespace

std::uint64_t BootWallTime() {
  constexpr std::uint64_t kTolerance = 1000000;  // 1 ms; start times are 10 ms ticks
  // Relaxed order is enough, as the number stands alone and guards no other data. It is 0 until a
  // first value is stored.
  const std::uint64_t kept = kept_boot_wall.load(std::memory_order_relaxed);
  const std::uint64_t steady = SteadyBootWall(kept, MeasureBootWall(), kTolerance);
  if (steady != kept) kept_boot_wall.store(steady, std::memory_order_relaxed);
  return steady;
}

RecordClock LinuxProcessRecords::Clock() const {
  RecordClock clock;
  clock.boot_wall_ns = BootWallTime();
  clock.ticks_per_second = ticks_per_second_;
  clock.page_size = page_size_;
  return clock;
}

// The overloads that take a bare directory leave `kept` null, so they work without a session.
bool LinuxProcessRecords::ReadBsdInfo(int dir, ProcBsdInfo& out) const {
  RecordFiles files{dir};
  return ReadBsdInfo(files, out);
}

bool LinuxProcessRecords::ReadBsdInfo(RecordFiles& files, ProcBsdInfo& out) const {
  StatFields stat;
  StatusFields status;
  return ReadBsdInfo(files, out, stat, status);
}

bool LinuxProcessRecords::ReadBsdInfo(int dir, ProcBsdInfo& out, StatFields& stat,
                                      StatusFields& status) const {
  RecordFiles files{dir};
  return ReadBsdInfo(files, out, stat, status);
}

bool LinuxProcessRecords::ReadBsdInfo(RecordFiles& files, ProcBsdInfo& out, StatFields& stat,
                                      StatusFields& status) const {
  // Two buffers, so that the text of stat is still in place when BuildBsdInfo runs, after status
  // has been read.
  char stat_buffer[kStatCapacity];
  char status_buffer[kStatusCapacity];
  std::string_view text;
  if (!ReadRecordFile(files.dir, files.kept, kStatFile, "stat", stat_buffer, sizeof stat_buffer, text)) {
    return false;
  }
  // Text that was read but does not parse gives EIO, which keeps it apart from the ESRCH of a
  // process that has ended.
  if (!ParseStat(text, stat)) return (errno = EIO, false);
  if (!ReadRecordFile(files.dir, files.kept, kStatusFile, "status", status_buffer, sizeof status_buffer,
                      text)) {
    return false;
  }
  if (!ParseStatus(text, status)) return (errno = EIO, false);
  BuildBsdInfo(stat, status, Clock(), out);
  return true;
}

// The directory's owner is the effective uid and gid for every process, dumpable or
// not: the kernel makes that exception for a process's directory alone, and works it
// out afresh at each stat.
bool LinuxProcessRecords::ReadViewRow(RecordFiles& files, ProcTaskAllInfo& out) const {
  char buffer[kStatCapacity];
  std::string_view text;
  StatFields stat;
  if (!ReadRecordFile(files.dir, files.kept, kStatFile, "stat", buffer, sizeof buffer, text)) return false;
  if (!ParseStat(text, stat)) return (errno = EIO, false);
  char statm_buffer[128];  // stat's name stays in `buffer`
  StatmFields statm;
  if (!ReadRecordFile(files.dir, files.kept, kStatmFile, "statm", statm_buffer, sizeof statm_buffer, text)) {
    return false;
  }
  if (!ParseStatm(text, statm)) return (errno = EIO, false);
  struct stat owner {};
  // The empty path makes this a stat of the open directory itself.
  if (::fstatat(files.dir, "", &owner, AT_EMPTY_PATH) != 0) return (errno = errno == ENOENT ? ESRCH : errno, false);
  // The status file is not read for this row: the three values set below stand in for it, and the
  // other fields keep their defaults.
  StatusFields status;
  // Index 1 is the effective id, after the order of the Uid and Gid lines in status: real,
  // effective, saved, filesystem.
  status.uid[1] = owner.st_uid;
  status.gid[1] = owner.st_gid;
  // statm counts in pages: 300 resident pages of 4096 bytes make 1228800 bytes.
  status.vm_rss = statm.resident * page_size_;
  const RecordClock clock = Clock();
  BuildBsdInfo(stat, status, clock, out.bsd);
  // The thread totals stay at their defaults, since no file under task/ is read.
  BuildTaskInfo(stat, status, ThreadTotals{}, clock, out.task);
  return true;
}

bool LinuxProcessRecords::ReadTaskInfo(int dir, ProcTaskInfo& out) const {
  RecordFiles files{dir};
  return ReadTaskInfo(files, out);
}

bool LinuxProcessRecords::ReadTaskInfo(RecordFiles& files, ProcTaskInfo& out) const {
  char buffer[kStatCapacity];
  std::string_view text;
  StatFields stat;
  if (!ReadRecordFile(files.dir, files.kept, kStatFile, "stat", buffer, kStatCapacity, text)) return false;
  if (!ParseStat(text, stat)) return (errno = EIO, false);
  return ReadTaskInfo(files, stat, nullptr, out);
}

bool LinuxProcessRecords::ReadTaskInfo(int dir, const StatFields& stat, const StatusFields* status,
                                       ProcTaskInfo& out) const {
  RecordFiles files{dir};
  return ReadTaskInfo(files, stat, status, out);
}

// Builds the task record from a stat the caller has already read, and reads status only when it is
// not handed in. Times and switches are summed over live threads: from one file when the process
// has a single thread, otherwise by a walk through task/.
bool LinuxProcessRecords::ReadTaskInfo(RecordFiles& files, const StatFields& stat,
                                       const StatusFields* status, ProcTaskInfo& out) const {
  char buffer[kStatusCapacity];
  const int dir = files.dir;
  std::string_view text;
  StatusFields own;
  if (status == nullptr) {
    if (!ReadRecordFile(dir, files.kept, kStatusFile, "status", buffer, sizeof buffer, text)) return false;
    if (!ParseStatus(text, own)) return (errno = EIO, false);
    status = &own;
  }

  // A process of one thread is one task: the process's status shows that task's own
  // switches, and only its stat is needed for its times without those of ended threads.
  // With one thread counted, the leader is that thread; should it be a zombie after all,
  // the walk below decides.
  if (stat.num_threads == 1) {
    // The only thread has the process's own id: process 1234 is read at task/1234/stat.
    char path[48];
    std::snprintf(path, sizeof path, "task/%lld/stat", static_cast<long long>(stat.pid));
    StatFields thread;
    // No failure here is final: if the file cannot be read or parsed, or shows an ended thread,
    // control falls through to the walk.
    if (ReadRecordFile(dir, files.kept, kThreadStatFile, path, buffer, kStatCapacity, text) &&
        ParseStat(text, thread) && thread.state != 'Z' && thread.state != 'X') {
      ThreadTotals threads;
      threads.user_ticks = thread.utime;
      threads.system_ticks = thread.stime;
      threads.running = thread.state == 'R' ? 1 : 0;
      threads.switches = status->voluntary_switches + status->involuntary_switches;
      BuildTaskInfo(stat, *status, threads, Clock(), out);
      return true;
    }
  }

  // Live threads only: a thread that ends during the walk is no longer counted.
  UniqueFd tasks = OpenAt(dir, "task", O_RDONLY | O_DIRECTORY);
  if (!tasks) return false;
  ThreadTotals threads;
  const bool walked = ForEachEntry(tasks.get(), [&](const char* name) {
    char path[300];  // a directory entry name is at most 255 bytes
    std::string_view thread_text;
    StatFields thread;
    StatusFields thread_status;
    std::snprintf(path, sizeof path, "%s/stat", name);
    // A thread that cannot be read or parsed is passed over and the walk goes on; one thread's end
    // must not fail the whole record.
    if (!ReadSmall(tasks.get(), path, buffer, kStatCapacity, thread_text) ||
        !ParseStat(thread_text, thread)) {
      return true;
    }
    std::snprintf(path, sizeof path, "%s/status", name);
    if (!ReadSmall(tasks.get(), path, buffer, sizeof buffer, thread_text) ||
        !ParseStatus(thread_text, thread_status)) {
      return true;
    }
    // Added only once both files of the thread have been parsed, so the totals never hold half a
    // thread.
    threads.user_ticks += thread.utime;
    threads.system_ticks += thread.stime;
    if (thread.state == 'R') ++threads.running;
    threads.switches += thread_status.voluntary_switches + thread_status.involuntary_switches;
    return true;
  });
  if (!walked) return false;
  BuildTaskInfo(stat, *status, threads, Clock(), out);
  return true;
}

// Finds the first mapping that ends above `address`, which relies on smaps listing mappings in
// ascending order. An address in a gap gives the next mapping. With 1000-2000 and 5000-6000,
// address 1fff gives the first, 2000 (the end is exclusive) the second, and 6000 fails with
// EINVAL.
bool LinuxProcessRecords::ReadRegionInfo(int dir, std::uint64_t address,
                                         ProcRegionInfo& out) const {
  UniqueFd smaps = OpenAt(dir, "smaps", O_RDONLY);
  if (!smaps) return false;
  LineReader lines(smaps.get());
  std::string_view line;
  bool found = false;
  while (lines.Next(line)) {
    MapsEntry entry;
    if (ParseMapsHeader(line, entry)) {
      // The next header ends the detail lines of the region, so the rest of smaps is not read.
      if (found) break;
      if (entry.end > address) {
        BeginRegion(entry, out);
        found = true;
      }
    } else if (found) {
      // Detail lines met before the match belong to earlier mappings and are passed over.
      AddSmapsLine(line, page_size_, out);
    }
  }
  // Asked before `found`, because a failed read may have cut the region's detail lines short.
  if (lines.failed()) return false;
  if (!found) return (errno = EINVAL, false);
  return true;
}

bool LinuxProcessRecords::ReadRusage(int dir, RusageInfoV3& out) const {
  RecordFiles files{dir};
  return ReadRusage(files, out);
}

bool LinuxProcessRecords::ReadRusage(RecordFiles& files, RusageInfoV3& out) const {
  // One buffer serves all three reads: each text is parsed into its fields before the next read
  // overwrites it.
  char buffer[kStatusCapacity];
  std::string_view text;
  // Keeps its defaults when io cannot be read, for instance for lack of permission; the record is
  // still built.
  IoFields io;
  // I/O accounting may be missing from the kernel; the reads after it tell whether the
  // process is still there.
  if (ReadSmall(files.dir, "io", buffer, kSmallCapacity, text)) (void)ParseIo(text, io);
  StatFields stat;
  StatusFields status;
  if (!ReadRecordFile(files.dir, files.kept, kStatFile, "stat", buffer, kStatCapacity, text)) return false;
  if (!ParseStat(text, stat)) return (errno = EIO, false);
  if (!ReadRecordFile(files.dir, files.kept, kStatusFile, "status", buffer, sizeof buffer, text)) {
    return false;
  }
  if (!ParseStatus(text, status)) return (errno = EIO, false);
  BuildRusage(stat, status, io, Clock(), out);
  return true;
}

// Returns a size in bytes, or -1. Without `entries` it only counts and adds the slack: 5
// descriptors give the size of 21 entries. With `entries` it writes as many whole entries as
// `capacity` holds.
int LinuxProcessRecords::ListDescriptors(int dir, ProcFdInfo* entries, int capacity) const {
  UniqueFd fds = OpenAt(dir, "fd", O_RDONLY | O_DIRECTORY);
  if (!fds) return -1;
  int count = 0;
  const int room = entries == nullptr ? 0 : capacity / PROC_PIDLISTFD_SIZE;
  const bool listed = ForEachEntry(fds.get(), [&](const char* name) {
    const std::optional<int> fd = ParseInteger<int>(name);
    if (!fd) return true;
    if (entries == nullptr) {
      ++count;
      return true;
    }
    // Ends the walk without an error: a full buffer returns the entries that fitted.
    if (count == room) return false;
    char link[4096];
    const ssize_t n = ::readlinkat(fds.get(), name, link, sizeof link);
    if (n < 0) return true;  // closed since the listing began
    const ProcFdInfo entry{*fd, DescriptorKind(std::string_view(link, static_cast<std::size_t>(n)))};
    // Copied as bytes at a computed offset, so the caller's buffer need not be aligned for
    // ProcFdInfo.
    std::memcpy(reinterpret_cast<char*>(entries) + count * PROC_PIDLISTFD_SIZE, &entry, sizeof entry);
    ++count;
    return true;
  });
  if (!listed) return -1;
  if (entries == nullptr) return (count + kListSlack) * PROC_PIDLISTFD_SIZE;
  return count * PROC_PIDLISTFD_SIZE;
}

// Returns 0 or an error number, and leaves it to the caller to put that in errno.
int LinuxProcessRecords::ReadVnodePath(int dir, int fd, VnodeFdInfoWithPath& out) const {
  // Cleared first, because later steps count on zeros: the path is copied without a terminator,
  // and a birth time may be missing.
  std::memset(&out, 0, sizeof out);
  char path[32];
  std::snprintf(path, sizeof path, "fd/%d", fd);
  // A descriptor closed since the list was read gives EBADF; a process that has ended
  // gives ESRCH, which ends the caller's scan.
  auto gone = [&] {
    return ::faccessat(dir, "fd", F_OK, 0) == 0 ? EBADF : ESRCH;
  };

  // O_PATH gives a handle for statx and fstatfs without opening the file itself, so a device or
  // FIFO is not disturbed and no read permission on the file is needed.
  UniqueFd target = OpenAt(dir, path, O_PATH);
  if (!target) return errno == ENOENT ? gone() : errno;
  char link[4096];
  const ssize_t n = ::readlinkat(dir, path, link, sizeof link);
  if (n < 0) return errno == ENOENT ? gone() : errno;
  const std::string_view link_text(link, static_cast<std::size_t>(n));
  // A descriptor of another kind has no vnode record and is answered like one that is not open.
  if (DescriptorKind(link_text) != PROX_FDTYPE_VNODE) return EBADF;

  struct statx stx {};
  if (::statx(target.get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
              STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
    return errno;
  }
  struct statfs fs {};
  if (::fstatfs(target.get(), &fs) != 0) return errno;

  char fdinfo_path[40];
  std::snprintf(fdinfo_path, sizeof fdinfo_path, "fdinfo/%d", fd);
  char fdinfo_buffer[kSmallCapacity];
  std::string_view fdinfo_text;
  FdinfoFields fdinfo;
  if (!ReadSmall(dir, fdinfo_path, fdinfo_buffer, sizeof fdinfo_buffer, fdinfo_text)) {
    return errno == ENOENT ? gone() : errno;
  }
  if (!ParseFdinfo(fdinfo_text, fdinfo)) return EIO;

  // The access mode is a number and not a set of bits (O_RDONLY is 0, O_WRONLY 1, O_RDWR 2), so it
  // is compared as a whole and then turned into separate read and write flags.
  switch (fdinfo.flags & O_ACCMODE) {
    case O_RDONLY:
      out.pfi.open_flags = kOpenRead;
      break;
    case O_WRONLY:
      out.pfi.open_flags = kOpenWrite;
      break;
    default:
      out.pfi.open_flags = kOpenRead | kOpenWrite;
  }
  out.pfi.offset = fdinfo.pos;
  out.pfi.type = static_cast<std::int32_t>(PROX_FDTYPE_VNODE);

  VinfoStat& st = out.vi.stat;
  st.dev = RecordDevice(stx.stx_dev_major, stx.stx_dev_minor);
  st.mode = static_cast<std::uint16_t>(stx.stx_mode);
  // The field has 16 bits, so the count is held to 65535; cut to its low bits, 70000 would read as
  // 4464.
  st.nlink = static_cast<std::uint16_t>(stx.stx_nlink > 0xffff ? 0xffff : stx.stx_nlink);
  st.ino = stx.stx_ino;
  st.uid = stx.stx_uid;
  st.gid = stx.stx_gid;
  st.atime = stx.stx_atime.tv_sec;
  st.atime_nsec = stx.stx_atime.tv_nsec;
  st.mtime = stx.stx_mtime.tv_sec;
  st.mtime_nsec = stx.stx_mtime.tv_nsec;
  st.ctime = stx.stx_ctime.tv_sec;
  st.ctime_nsec = stx.stx_ctime.tv_nsec;
  // Not every filesystem records a birth time; stx_mask tells whether statx filled it in. Without
  // it the fields stay 0.
  if ((stx.stx_mask & STATX_BTIME) != 0) {
    st.birthtime = stx.stx_btime.tv_sec;
    st.birthtime_nsec = stx.stx_btime.tv_nsec;
  }
  st.size = static_cast<std::int64_t>(stx.stx_size);
  st.blocks = static_cast<std::int64_t>(stx.stx_blocks);
  st.blksize = static_cast<std::int32_t>(stx.stx_blksize);
  st.rdev = RecordDevice(stx.stx_rdev_major, stx.stx_rdev_minor);
  out.vi.type = VnodeType(stx.stx_mode);
  std::memcpy(out.vi.fsid, &fs.f_fsid, sizeof out.vi.fsid);

  // A longer path is cut so that at least one of the zeros from the memset stays behind it as the
  // terminator.
  const std::size_t length = link_text.size() < VNODE_PATH_CAPACITY - 1 ? link_text.size()
                                                                          : VNODE_PATH_CAPACITY - 1;
  std::memcpy(out.path, link_text.data(), length);
  return 0;
}

// Lays out one block: four bytes of argument count, the executable's path, zeros up to a multiple
// of 8, the arguments and then the environment. Returns the length used, or -1 with errno; after a
// failure the buffer may be partly written.
long LinuxProcessRecords::ReadArgumentBlock(int dir, char* buffer, std::size_t capacity) const {
  char exe[4096];
  ssize_t exe_length = ::readlinkat(dir, "exe", exe, sizeof exe);
  // Kernel threads and zombies have no executable.
  if (exe_length < 0) exe_length = 0;

  // The first four bytes wait for the count, which is known only after the arguments have been
  // read.
  std::size_t at = 4;
  // The extra byte is the zero that the loop below always writes.
  if (at + static_cast<std::size_t>(exe_length) + 1 > capacity) return (errno = ENOMEM, -1);
  std::memcpy(buffer + at, exe, static_cast<std::size_t>(exe_length));
  at += static_cast<std::size_t>(exe_length);
  // Ends the path and pads in one go. A path of 9 bytes ends at 13 and gets 3 zeros, so the
  // arguments start at 16; one of 12 bytes ends at 16, still needs its zero, and the arguments
  // start at 24.
  do {
    buffer[at++] = '\0';
  } while (at % 8 != 0 && at < capacity);
  if (at % 8 != 0) return (errno = ENOMEM, -1);

  UniqueFd cmdline = OpenAt(dir, "cmdline", O_RDONLY);
  if (!cmdline) return (errno = errno == ENOENT ? ESRCH : errno, -1);
  const ssize_t args = ReadAll(cmdline.get(), buffer + at, capacity - at);
  if (args < 0) return -1;
  std::size_t args_length = static_cast<std::size_t>(args);
  // The arguments must fit whole; only the environment may be cut.
  if (args_length == capacity - at) return (errno = ENOMEM, -1);
  // With neither a path nor arguments, as for a kernel thread, there is nothing to report.
  if (args_length == 0 && exe_length == 0) return (errno = EINVAL, -1);
  // There is room for the added zero, since arguments that filled the space were refused above.
  if (args_length > 0 && buffer[at + args_length - 1] != '\0') buffer[at + args_length++] = '\0';
  std::int32_t argc = 0;
  // Counts terminators, so an empty argument counts as well.
  for (std::size_t i = 0; i < args_length; ++i) argc += buffer[at + i] == '\0' ? 1 : 0;
  at += args_length;

  UniqueFd environ = OpenAt(dir, "environ", O_RDONLY);
  if (!environ) return (errno = errno == ENOENT ? ESRCH : errno, -1);
  const ssize_t env = ReadAll(environ.get(), buffer + at, capacity - at);
  if (env < 0) return -1;
  std::size_t env_length = static_cast<std::size_t>(env);
  // The environment filled the space and may have been cut in the middle of a string. Bytes are
  // dropped back to the last zero, or all of them if there is none; when the last byte is a zero,
  // nothing is dropped.
  if (env_length == capacity - at) {
    // Cut at the last whole string.
    while (env_length > 0 && buffer[at + env_length - 1] != '\0') --env_length;
  } else if (env_length > 0 && buffer[at + env_length - 1] != '\0') {
    buffer[at + env_length++] = '\0';
  }
  at += env_length;
  std::memcpy(buffer, &argc, sizeof argc);
  return static_cast<long>(at);
}

int LinuxProcessRecords::proc_pidinfo(int pid, int flavor, std::uint64_t arg, void* buffer,
                                      int size) {
  // The process is looked up before an unknown flavor is refused, so a missing process gives ESRCH
  // and an existing one EINVAL.
  if (flavor != PROC_PIDLISTFDS && flavor != PROC_PIDTBSDINFO && flavor != PROC_PIDTASKINFO &&
      flavor != PROC_PIDTASKALLINFO && flavor != PROC_PIDTASKALLBRIEF && flavor != PROC_PIDTASKALLVIEW &&
      flavor != PROC_PIDREGIONINFO) {
    if (!OpenProcess(pid)) return 0;
    errno = EINVAL;
    return 0;
  }
  int result = 0;
  const bool done = WithProcess(pid, [&](RecordFiles& files) {
    const int dir = files.dir;
    switch (flavor) {
      case PROC_PIDLISTFDS: {
        result = buffer == nullptr ? ListDescriptors(dir, nullptr, 0)
                                   : ListDescriptors(dir, static_cast<ProcFdInfo*>(buffer), size);
        // A failed listing keeps its -1 in `result`, which the last line of the method needs.
        return result >= 0;
      }
      case PROC_PIDTBSDINFO: {
        ProcBsdInfo record;
        if (!ReadBsdInfo(files, record)) return false;
        // A record that does not fit still returns true: the process was read, and the 0 from
        // CopyRecord becomes the answer.
        result = CopyRecord(record, buffer, size);
        return true;
      }
      case PROC_PIDTASKINFO: {
        ProcTaskInfo record;
        if (!ReadTaskInfo(files, record)) return false;
        result = CopyRecord(record, buffer, size);
        return true;
      }
      case PROC_PIDTASKALLINFO: {
        // One reading of the process's stat serves both halves.
        ProcTaskAllInfo record;
        StatFields stat;
        StatusFields status;
        if (!ReadBsdInfo(files, record.bsd, stat, status) ||
            !ReadTaskInfo(files, stat, &status, record.task)) {
          return false;
        }
        result = CopyRecord(record, buffer, size);
        return true;
      }
      case PROC_PIDTASKALLBRIEF: {
        // A table's row: stat and status, the two files every field of it comes from.
        ProcTaskAllInfo record;
        StatFields stat;
        StatusFields status;
        if (!ReadBsdInfo(files, record.bsd, stat, status)) return false;
        BuildTaskInfo(stat, status, ThreadTotals{}, Clock(), record.task);
        result = CopyRecord(record, buffer, size);
        return true;
      }
      case PROC_PIDTASKALLVIEW: {
        ProcTaskAllInfo record;
        if (!ReadViewRow(files, record)) return false;
        result = CopyRecord(record, buffer, size);
        return true;
      }
      // Only PROC_PIDREGIONINFO gets here, as the test at the top lets no other flavor past; `arg`
      // is the address to look up.
      default: {
        ProcRegionInfo record;
        if (!ReadRegionInfo(dir, arg, record)) return false;
        result = CopyRecord(record, buffer, size);
        return true;
      }
    }
  });
  if (done) return result;
  // The size query reports its failure as the list's own -1.
  return flavor == PROC_PIDLISTFDS && buffer == nullptr && result < 0 ? result : 0;
}

// No size is passed in, so `buffer` must have room for a whole RusageInfoV3. It is written only
// after every step has worked.
int LinuxProcessRecords::proc_pid_rusage(int pid, int flavor, void* buffer) {
  if (flavor != RUSAGE_INFO_V3 || buffer == nullptr) return (errno = EINVAL, -1);
  RusageInfoV3 record;
  if (!WithProcess(pid, [&](RecordFiles& files) { return ReadRusage(files, record); })) return -1;
  std::memcpy(buffer, &record, sizeof record);
  return 0;
}

int LinuxProcessRecords::proc_pidfdinfo(int pid, int fd, int flavor, void* buffer, int size) {
  if (flavor != PROC_PIDFDVNODEPATHINFO || buffer == nullptr ||
      size < PROC_PIDFDVNODEPATHINFO_SIZE) {
    errno = EINVAL;
    return 0;
  }
  VnodeFdInfoWithPath record;
  const bool done = WithProcess(pid, [&](RecordFiles& files) {
    const int error = ReadVnodePath(files.dir, fd, record);
    // WithProcess and the caller look for the reason in errno, so the returned error number is
    // moved there.
    errno = error;
    return error == 0;
  });
  if (!done) return 0;
  std::memcpy(buffer, &record, sizeof record);
  return PROC_PIDFDVNODEPATHINFO_SIZE;
}

// Returns the length of the name, cut to `size`. No terminating zero is written, so the caller
// must go by the returned length.
int LinuxProcessRecords::proc_name(int pid, char* buffer, std::uint32_t size) {
  char comm[128];
  ssize_t n = 0;
  const bool done = WithProcess(pid, [&](RecordFiles& files) {
    n = ReadFileAt(files.dir, "comm", comm, sizeof comm);
    // An empty read is no error to the system call, so errno has to be set here.
    if (n == 0) errno = ESRCH;
    return n > 0;
  });
  if (!done) return 0;
  // The newline is not part of the name. n is at least 1 here, so the index is in range.
  if (comm[n - 1] == '\n') --n;
  const std::size_t length = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size;
  std::memcpy(buffer, comm, length);
  return static_cast<int>(length);
}

// Answers two names: the argument size limit and the argument block of one process. Malformed
// requests get EINVAL, other names ENOENT.
int LinuxProcessRecords::sysctl(const int* name, std::uint32_t namelen, void* oldp,
                                std::size_t* oldlenp) {
  if (name == nullptr || oldp == nullptr || oldlenp == nullptr || namelen < 2 ||
      name[0] != CTL_KERN) {
    return (errno = EINVAL, -1);
  }
  if (namelen == 2 && name[1] == KERN_ARGMAX) {
    if (*oldlenp < sizeof(std::int32_t)) return (errno = ENOMEM, -1);
    const long argmax = ::sysconf(_SC_ARG_MAX);
    if (argmax <= 0) return (errno = EINVAL, -1);
    // The answer has 32 bits, so a larger limit is held to the greatest value that fits.
    const std::int32_t value = argmax > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(argmax);
    std::memcpy(oldp, &value, sizeof value);
    *oldlenp = sizeof value;
    return 0;
  }
  if (namelen == 3 && name[1] == KERN_PROCARGS2) {
    long length = -1;
    if (!WithProcess(name[2], [&](RecordFiles& files) {
          // *oldlenp is the capacity on the way in. It becomes the length used only after success,
          // so a failed call leaves it unchanged.
          length = ReadArgumentBlock(files.dir, static_cast<char*>(oldp), *oldlenp);
          return length >= 0;
        })) {
      return -1;
    }
    *oldlenp = static_cast<std::size_t>(length);
    return 0;
  }
  errno = ENOENT;
  return -1;
}

}  // namespace privhelper::linux_platform
