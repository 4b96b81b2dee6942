#include "platform/linux/process_records_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string_view>
#include <unordered_map>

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
  if (n < 0) return false;
  if (n == 0 || static_cast<std::size_t>(n) == capacity) {
    errno = ESRCH;
    return false;
  }
  text = std::string_view(buffer, static_cast<std::size_t>(n));
  return true;
}

bool ReadSmall(int dir, const char* path, char* buffer, std::size_t capacity,
               std::string_view& text) {
  return SmallText(ReadRecordAt(dir, path, buffer, capacity), buffer, capacity, text);
}

// Calls `each(name)` for every entry of an open directory but "." and "..", until it
// returns false. False on a read error.
template <typename Each>
bool ForEachEntry(int dir_fd, Each each) {
  alignas(8) char buffer[8192];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::getdents64(dir_fd, buffer, sizeof buffer); });
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (!each(name)) return true;
    }
  }
}

// Lines of a file read through a fixed buffer. A line longer than the buffer is cut
// to its first part and the rest skipped.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  bool Next(std::string_view& line) {
    for (;;) {
      const char* newline =
          static_cast<const char*>(std::memchr(buffer_ + start_, '\n', end_ - start_));
      if (newline != nullptr) {
        const std::size_t length = static_cast<std::size_t>(newline - (buffer_ + start_));
        const bool skip = skipping_;
        skipping_ = false;
        line = std::string_view(buffer_ + start_, length);
        start_ += length + 1;
        if (skip) continue;
        return true;
      }
      if (eof_) {
        if (start_ == end_ || skipping_) return false;
        line = std::string_view(buffer_ + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      if (start_ == 0 && end_ == sizeof buffer_) {
        // Too long: hand out what there is, drop the rest of the line.
        line = std::string_view(buffer_, end_);
        start_ = end_ = 0;
        const bool skip = skipping_;
        skipping_ = true;
        if (skip) continue;
        return true;
      }
      std::memmove(buffer_, buffer_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
      const ssize_t n =
          RetryEintr([&] { return ::read(fd_, buffer_ + end_, sizeof buffer_ - end_); });
      if (n < 0) {
        failed_ = true;
        return false;
      }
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

template <typename Record>
int CopyRecord(const Record& record, void* buffer, int size) {
  if (buffer == nullptr || size < static_cast<int>(sizeof record)) {
    errno = ENOMEM;
    return 0;
  }
  std::memcpy(buffer, &record, sizeof record);
  return static_cast<int>(sizeof record);
}

// The record files a process keeps open: its stat, its status and its own thread's
// stat (for a process of one thread).
enum KeptFile { kStatFile, kStatusFile, kThreadStatFile, kKeptFiles };

struct KeptProcess {
  int pid = 0;
  UniqueFd dir;
  UniqueFd files[kKeptFiles];
  int charged = 0;            // descriptors it holds of the budget: none, or its dir and files
  std::uint64_t request = 0;  // the last request that read through it
  std::uint64_t asked_ns = 0; // when that request began
  bool ended = false;         // it ended while that request read it; nothing is open
};

std::uint64_t CoarseNowNs() { return NowNs(CLOCK_MONOTONIC_COARSE); }

}  // namespace

struct LinuxProcessRecords::Budget {
  explicit Budget(int most) : limit(most) {}
  const int limit;
  std::atomic<int> used{0};
};

struct LinuxProcessRecords::RecordFiles {
  int dir = -1;
  KeptProcess* kept = nullptr;  // null: every file is opened and closed by the read
};

namespace {

// The processes one thread keeps, most recently asked first. Only the budget is shared
// between threads.
class KeptTable {
 public:
  ~KeptTable() { Clear(); }

  // Ties the table to a reader; another reader's processes are let go.
  template <typename BudgetT>
  void Use(std::uint64_t generation, const std::shared_ptr<BudgetT>& budget) {
    if (generation_ == generation) return;
    Clear();
    generation_ = generation;
    budget_owner_ = budget;
    used_ = &budget->used;
    limit_ = budget->limit;
  }

  KeptProcess* Find(int pid) {
    const auto at = by_pid_.find(pid);
    if (at == by_pid_.end()) return nullptr;
    order_.splice(order_.begin(), order_, at->second);
    return &*at->second;
  }

  // Keeps a fresh process, charged to the budget when it allows; only one process at a
  // time is kept uncharged (the one a request is reading).
  KeptProcess& Add(int pid, UniqueFd dir) {
    if (KeptProcess* old = Find(pid)) Remove(*old);
    if (uncharged_ != 0) {
      if (KeptProcess* spare = Find(uncharged_)) Remove(*spare);
      uncharged_ = 0;
    }
    order_.emplace_front();
    KeptProcess& kept = order_.front();
    kept.pid = pid;
    kept.dir = std::move(dir);
    by_pid_[pid] = order_.begin();
    if (Charge(&kept)) {
      kept.charged = 1;
    } else {
      uncharged_ = pid;
    }
    return kept;
  }

  // One descriptor more for `keep`, letting go of this thread's least recently asked
  // processes (never `keep`) if the budget is spent.
  bool Charge(const KeptProcess* keep) {
    for (;;) {
      if (used_->fetch_add(1, std::memory_order_relaxed) < limit_) return true;
      used_->fetch_sub(1, std::memory_order_relaxed);
      auto victim = std::find_if(order_.rbegin(), order_.rend(), [&](const KeptProcess& p) {
        return p.charged > 0 && &p != keep;
      });
      if (victim == order_.rend()) return false;
      Remove(*victim);
    }
  }

  // Closes what a process holds; it stays known as ended.
  void End(KeptProcess& kept) {
    Release(kept);
    kept.ended = true;
  }

  void Remove(KeptProcess& kept) {
    Release(kept);
    const auto at = by_pid_.find(kept.pid);
    if (uncharged_ == kept.pid) uncharged_ = 0;
    const auto position = at->second;
    by_pid_.erase(at);
    order_.erase(position);
  }

  void ForgetAskedUntil(std::uint64_t when_ns) {
    while (!order_.empty() && order_.back().asked_ns <= when_ns) Remove(order_.back());
  }

  void Clear() {
    while (!order_.empty()) Remove(order_.back());
  }

  void Uncharge() { used_->fetch_sub(1, std::memory_order_relaxed); }

  bool empty() const { return order_.empty(); }

 private:
  void Release(KeptProcess& kept) {
    kept.dir.reset();
    for (UniqueFd& file : kept.files) file.reset();
    if (kept.charged > 0) used_->fetch_sub(kept.charged, std::memory_order_relaxed);
    kept.charged = 0;
  }

  std::uint64_t generation_ = 0;
  std::shared_ptr<void> budget_owner_;  // the counter lives as long as charges are held against it
  std::atomic<int>* used_ = nullptr;
  int limit_ = 0;
  std::list<KeptProcess> order_;
  std::unordered_map<int, std::list<KeptProcess>::iterator> by_pid_;
  int uncharged_ = 0;  // the pid of the one process kept outside the budget, or 0
};

thread_local KeptTable t_kept;
thread_local std::uint64_t t_request = 0;
std::atomic<std::uint64_t> g_generations{0};

// Reads one record file of a process: again from its start through a kept descriptor,
// or by opening it relative to `dir`, keeping it when `kept` may keep files and the
// budget allows.
bool ReadRecordFile(int dir, KeptProcess* kept, KeptFile which, const char* path, char* buffer,
                    std::size_t capacity, std::string_view& text);

constexpr std::uint64_t kKeepUnasked = 10'000'000'000;  // a polling client's gap between scans

}  // namespace

int LinuxProcessRecords::DefaultKeptDescriptors() {
  constexpr rlim_t kMost = 6144;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? kMost * 2 : limit.rlim_cur;
  return static_cast<int>(std::min(kMost, soft / 4 * 3));
}

void LinuxProcessRecords::ForgetHeldProcess() { t_kept.Clear(); }

void LinuxProcessRecords::ForgetProcessesNotAskedFor(std::chrono::nanoseconds age) {
  const std::uint64_t now = CoarseNowNs();
  const auto span = static_cast<std::uint64_t>(age.count() < 0 ? 0 : age.count());
  t_kept.ForgetAskedUntil(now > span ? now - span : 0);
}

void LinuxProcessRecords::ForgetUnaskedProcesses() {
  ForgetProcessesNotAskedFor(std::chrono::nanoseconds(kKeepUnasked));
}

void LinuxProcessRecords::BeginRequest() { ++t_request; }

int LinuxProcessRecords::KeptDescriptors() const { return budget_->used.load(); }

namespace {

bool ReadRecordFile(int dir, KeptProcess* kept, KeptFile which, const char* path, char* buffer,
                    std::size_t capacity, std::string_view& text) {
  ssize_t n = -1;
  if (kept != nullptr && kept->files[which]) {
    n = RetryEintr([&] { return ::pread(kept->files[which].get(), buffer, capacity, 0); });
  } else if (kept != nullptr && kept->charged > 0 && t_kept.Charge(kept)) {
    UniqueFd file = OpenAt(dir, path, O_RDONLY);
    if (!file) {
      t_kept.Uncharge();
      return false;
    }
    ++kept->charged;
    n = RetryEintr([&] { return ::read(file.get(), buffer, capacity); });
    kept->files[which] = std::move(file);
  } else {
    n = ReadRecordAt(dir, path, buffer, capacity);
  }
  return SmallText(n, buffer, capacity, text);
}

}  // namespace

template <typename Read>
bool LinuxProcessRecords::WithProcess(int pid, Read read) const {
  t_kept.Use(generation_, budget_);
  if (KeptProcess* kept = t_kept.Find(pid)) {
    const bool read_before = kept->request == t_request;
    if (kept->ended) {
      if (read_before) return (errno = ESRCH, false);
      t_kept.Remove(*kept);
    } else {
      if (!read_before) {
        kept->request = t_request;
        kept->asked_ns = CoarseNowNs();
      }
      RecordFiles files{kept->dir.get(), keep_files_ ? kept : nullptr};
      if (read(files)) return true;
      // Anything but the process's end is an answer; its end may mean the pid is taken.
      if (errno != ESRCH && errno != ENOENT) return false;
      if (read_before) {
        // This request already answered for that process: it ends here, never goes on
        // with whichever process has the pid now.
        t_kept.End(*kept);
        return (errno = ESRCH, false);
      }
      t_kept.Remove(*kept);
    }
  }
  UniqueFd dir = OpenProcess(pid);
  if (!dir && (errno == EMFILE || errno == ENFILE) && !t_kept.empty()) {
    // What this thread keeps gives way to the request at hand.
    t_kept.Clear();
    dir = OpenProcess(pid);
  }
  if (!dir) return false;
  KeptProcess& kept = t_kept.Add(pid, std::move(dir));
  kept.request = t_request;
  kept.asked_ns = CoarseNowNs();
  RecordFiles files{kept.dir.get(), keep_files_ ? &kept : nullptr};
  return read(files);
}

namespace {

bool IsProc(int dir) {
  struct statfs fs {};
  return dir >= 0 && ::fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

}  // namespace

LinuxProcessRecords::LinuxProcessRecords(std::string root, std::optional<int> kept_descriptors)
    : root_(OpenAt(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY)),
      keep_files_(IsProc(root_.get())),
      budget_(std::make_shared<Budget>(kept_descriptors ? *kept_descriptors : DefaultKeptDescriptors())),
      generation_(++g_generations),
      ticks_per_second_(static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK))),
      page_size_(static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))) {}

// Other threads' kept processes go when they next read or end; this thread's now.
LinuxProcessRecords::~LinuxProcessRecords() {
  t_kept.Use(generation_, budget_);
  t_kept.Clear();
}

UniqueFd LinuxProcessRecords::OpenProcess(int pid) const {
  char name[16];
  const auto result = std::to_chars(name, name + sizeof name - 1, pid);
  *result.ptr = '\0';
  if (pid <= 0) {
    errno = ESRCH;
    return UniqueFd();
  }
  UniqueFd dir = OpenAt(root_.get(), name, O_PATH | O_DIRECTORY);
  if (!dir && errno == ENOENT) errno = ESRCH;
  return dir;
}

RecordClock LinuxProcessRecords::Clock() const {
  RecordClock clock;
  clock.boot_wall_ns = NowNs(CLOCK_REALTIME) - NowNs(CLOCK_BOOTTIME);
  clock.ticks_per_second = ticks_per_second_;
  clock.page_size = page_size_;
  return clock;
}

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
  char stat_buffer[kStatCapacity];
  char status_buffer[kStatusCapacity];
  std::string_view text;
  if (!ReadRecordFile(files.dir, files.kept, kStatFile, "stat", stat_buffer, sizeof stat_buffer, text)) {
    return false;
  }
  if (!ParseStat(text, stat)) return (errno = EIO, false);
  if (!ReadRecordFile(files.dir, files.kept, kStatusFile, "status", status_buffer, sizeof status_buffer,
                      text)) {
    return false;
  }
  if (!ParseStatus(text, status)) return (errno = EIO, false);
  BuildBsdInfo(stat, status, Clock(), out);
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
    char path[48];
    std::snprintf(path, sizeof path, "task/%lld/stat", static_cast<long long>(stat.pid));
    StatFields thread;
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
    if (!ReadSmall(tasks.get(), path, buffer, kStatCapacity, thread_text) ||
        !ParseStat(thread_text, thread)) {
      return true;
    }
    std::snprintf(path, sizeof path, "%s/status", name);
    if (!ReadSmall(tasks.get(), path, buffer, sizeof buffer, thread_text) ||
        !ParseStatus(thread_text, thread_status)) {
      return true;
    }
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
      if (found) break;
      if (entry.end > address) {
        BeginRegion(entry, out);
        found = true;
      }
    } else if (found) {
      AddSmapsLine(line, page_size_, out);
    }
  }
  if (lines.failed()) return false;
  if (!found) return (errno = EINVAL, false);
  return true;
}

bool LinuxProcessRecords::ReadRusage(int dir, RusageInfoV3& out) const {
  RecordFiles files{dir};
  return ReadRusage(files, out);
}

bool LinuxProcessRecords::ReadRusage(RecordFiles& files, RusageInfoV3& out) const {
  char buffer[kStatusCapacity];
  std::string_view text;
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
    if (count == room) return false;
    char link[4096];
    const ssize_t n = ::readlinkat(fds.get(), name, link, sizeof link);
    if (n < 0) return true;  // closed since the listing began
    const ProcFdInfo entry{*fd, DescriptorKind(std::string_view(link, static_cast<std::size_t>(n)))};
    std::memcpy(reinterpret_cast<char*>(entries) + count * PROC_PIDLISTFD_SIZE, &entry, sizeof entry);
    ++count;
    return true;
  });
  if (!listed) return -1;
  if (entries == nullptr) return (count + kListSlack) * PROC_PIDLISTFD_SIZE;
  return count * PROC_PIDLISTFD_SIZE;
}

int LinuxProcessRecords::ReadVnodePath(int dir, int fd, VnodeFdInfoWithPath& out) const {
  std::memset(&out, 0, sizeof out);
  char path[32];
  std::snprintf(path, sizeof path, "fd/%d", fd);
  // A descriptor closed since the list was read gives EBADF; a process that has ended
  // gives ESRCH, which ends the caller's scan.
  auto gone = [&] {
    return ::faccessat(dir, "fd", F_OK, 0) == 0 ? EBADF : ESRCH;
  };

  UniqueFd target = OpenAt(dir, path, O_PATH);
  if (!target) return errno == ENOENT ? gone() : errno;
  char link[4096];
  const ssize_t n = ::readlinkat(dir, path, link, sizeof link);
  if (n < 0) return errno == ENOENT ? gone() : errno;
  const std::string_view link_text(link, static_cast<std::size_t>(n));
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

  const std::size_t length = link_text.size() < VNODE_PATH_CAPACITY - 1 ? link_text.size()
                                                                          : VNODE_PATH_CAPACITY - 1;
  std::memcpy(out.path, link_text.data(), length);
  return 0;
}

long LinuxProcessRecords::ReadArgumentBlock(int dir, char* buffer, std::size_t capacity) const {
  char exe[4096];
  ssize_t exe_length = ::readlinkat(dir, "exe", exe, sizeof exe);
  // Kernel threads and zombies have no executable.
  if (exe_length < 0) exe_length = 0;

  std::size_t at = 4;
  if (at + static_cast<std::size_t>(exe_length) + 1 > capacity) return (errno = ENOMEM, -1);
  std::memcpy(buffer + at, exe, static_cast<std::size_t>(exe_length));
  at += static_cast<std::size_t>(exe_length);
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
  if (args_length == 0 && exe_length == 0) return (errno = EINVAL, -1);
  if (args_length > 0 && buffer[at + args_length - 1] != '\0') buffer[at + args_length++] = '\0';
  std::int32_t argc = 0;
  for (std::size_t i = 0; i < args_length; ++i) argc += buffer[at + i] == '\0' ? 1 : 0;
  at += args_length;

  UniqueFd environ = OpenAt(dir, "environ", O_RDONLY);
  if (!environ) return (errno = errno == ENOENT ? ESRCH : errno, -1);
  const ssize_t env = ReadAll(environ.get(), buffer + at, capacity - at);
  if (env < 0) return -1;
  std::size_t env_length = static_cast<std::size_t>(env);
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
  if (flavor != PROC_PIDLISTFDS && flavor != PROC_PIDTBSDINFO && flavor != PROC_PIDTASKINFO &&
      flavor != PROC_PIDTASKALLINFO && flavor != PROC_PIDTASKALLBRIEF && flavor != PROC_PIDREGIONINFO) {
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
        return result >= 0;
      }
      case PROC_PIDTBSDINFO: {
        ProcBsdInfo record;
        if (!ReadBsdInfo(files, record)) return false;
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
    errno = error;
    return error == 0;
  });
  if (!done) return 0;
  std::memcpy(buffer, &record, sizeof record);
  return PROC_PIDFDVNODEPATHINFO_SIZE;
}

int LinuxProcessRecords::proc_name(int pid, char* buffer, std::uint32_t size) {
  char comm[128];
  ssize_t n = 0;
  const bool done = WithProcess(pid, [&](RecordFiles& files) {
    n = ReadFileAt(files.dir, "comm", comm, sizeof comm);
    if (n == 0) errno = ESRCH;
    return n > 0;
  });
  if (!done) return 0;
  if (comm[n - 1] == '\n') --n;
  const std::size_t length = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size;
  std::memcpy(buffer, comm, length);
  return static_cast<int>(length);
}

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
    const std::int32_t value = argmax > 0x7fffffff ? 0x7fffffff : static_cast<std::int32_t>(argmax);
    std::memcpy(oldp, &value, sizeof value);
    *oldlenp = sizeof value;
    return 0;
  }
  if (namelen == 3 && name[1] == KERN_PROCARGS2) {
    long length = -1;
    if (!WithProcess(name[2], [&](RecordFiles& files) {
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
