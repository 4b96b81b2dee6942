// The /proc readers: against the real kernel with independent tools as oracles, and
// against fixture trees for what the kernel will not show on demand.
#include "platform/linux/process_records_linux.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/inspected_child.h"
#include "support/polling.h"

namespace privhelper::linux_platform {
namespace {

namespace fs = std::filesystem;
using testing::CommandOutput;
using testing::InspectedChild;

// Splits on runs of whitespace, so the padding ps puts around its columns yields no empty words. A
// value that itself holds a space would become two words and shift the indexes after it.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Asks for one fixed-size record and counts it as read when the returned byte count equals the
// record's size; 0, -1 or a partial count is false. It leaves errno alone, so a caller can look at
// it afterwards. The last parameter goes through as the flavor's argument: the region flavor takes
// an address there.
template <typename Record>
bool Read(LinuxProcessRecords& records, int pid, int flavor, Record& out, std::uint64_t arg = 0) {
  return records.proc_pidinfo(pid, flavor, arg, &out, sizeof out) == static_cast<int>(sizeof out);
}

// A directory that lives as long as the object. The pid keeps test processes running at the same
// time apart, and the counter keeps several objects within one process apart.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::temp_directory_path() / ("privhelper-records-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    // Pids come round again, so a run that was killed may have left a directory of this name;
    // stale files in it would mix with the new ones.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    // The overload with an error code does not throw. An exception leaving a destructor would end
    // the whole test program over a failed clean-up.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// ---- The real kernel -------------------------------------------------------------

class RealProcessTest : public ::testing::Test {
 protected:
  // Starts a sleep with known arguments, environment, file and directory, and waits until it is
  // asleep, so that the tests read a process that holds still. A fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    child_ = std::make_unique<InspectedChild>(std::vector<std::string>{"/bin/sleep", "1000"}, env_,
                                              scratch_.path() / "file", scratch_.path().string());
    ASSERT_GT(child_->pid(), 0);
    ASSERT_TRUE(child_->WaitSleeping());
    // The number is kept apart from the child object because some tests reap the child and then
    // ask for the same pid again.
    pid_ = child_->pid();
  }

  // Callers put "=" after a column name to suppress its header, which leaves the values alone.
  // Each call runs ps anew, so values that move over time are compared with a tolerance.
  std::string Ps(const std::string& columns) {
    return CommandOutput("ps -o " + columns + " -p " + std::to_string(pid_));
  }

  // Members are destroyed in reverse order: child_ goes before scratch_, so the directory the
  // child was given outlives the child object.
  ScratchDir scratch_;
  const std::vector<std::string> env_ = {"ALPHA=1", "BETA=two words", "GAMMA="};
  std::unique_ptr<InspectedChild> child_;
  pid_t pid_ = -1;
  // The root is a parameter. These tests read the mounted /proc, while the fixture tests further
  // down point the same class at a directory they wrote themselves.
  LinuxProcessRecords records_{"/proc"};
};

TEST_F(RealProcessTest, BsdAndTaskInfoAgreeWithPs) {
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 7), 0);
  ProcBsdInfo bsd{};
  ProcTaskInfo task{};
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTBSDINFO, bsd));
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTASKINFO, task));
  const auto ps = Words(Ps("pid=,ppid=,euid=,egid=,ni=,nlwp=,vsz=,rss=,pgid=,comm="));
  ASSERT_EQ(ps.size(), 10u);
  EXPECT_EQ(bsd.pid, std::stoul(ps[0]));
  EXPECT_EQ(bsd.ppid, std::stoul(ps[1]));
  EXPECT_EQ(bsd.uid, std::stoul(ps[2]));
  EXPECT_EQ(bsd.gid, std::stoul(ps[3]));
  EXPECT_EQ(bsd.nice, std::stoi(ps[4]));
  EXPECT_EQ(task.threadnum, std::stoi(ps[5]));
  EXPECT_EQ(task.virtual_size / 1024, std::stoull(ps[6]));
  // Asleep, its memory does not move: the figure is exactly the one ps reads.
  EXPECT_EQ(task.resident_size / 1024, std::stoull(ps[7]));
  EXPECT_EQ(bsd.pgid, std::stoul(ps[8]));
  EXPECT_EQ(std::string(bsd.comm), ps[9]);
  EXPECT_EQ(std::string(bsd.name), ps[9]);
  EXPECT_EQ(bsd.status, kStatusSleep);
  EXPECT_EQ(task.numrunning, 0);
  EXPECT_GE(task.priority, 0);

  // Start time: ps's lstart has whole seconds, our figure truncates to them too.
  const std::string lstart = Ps("lstart=");
  const std::string epoch = CommandOutput("date -d '" + lstart.substr(0, lstart.find('\n')) + "' +%s");
  EXPECT_NEAR(static_cast<double>(bsd.start_sec), std::stod(epoch), 1.0) << lstart;
}

TEST_F(RealProcessTest, TaskAllInfoIsBsdInfoThenTaskInfo) {
  ProcTaskAllInfo all{};
  ProcBsdInfo bsd{};
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTASKALLINFO, all));
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTBSDINFO, bsd));
  // The start time may differ in the last microseconds as boot time is taken anew.
  all.bsd.start_usec = bsd.start_usec = 0;
  // The seconds are cleared as well as the microseconds, because a tiny difference can carry:
  // 41.999999 and 42.000000 share neither part.
  all.bsd.start_sec = bsd.start_sec = 0;
  // Comparing the bytes covers the fields not named here too, so a field that is filled for one
  // flavor and not for the other shows up.
  EXPECT_EQ(std::memcmp(&all.bsd, &bsd, sizeof bsd), 0);
  EXPECT_EQ(all.task.threadnum, 1);
}

TEST_F(RealProcessTest, SavedAndRealIdsAgreeWithPs) {
  // A child with three different ids of each kind.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group ids go first: once the user ids are no longer root's, the kernel would refuse to
    // change the groups. Setting foreign ids needs privilege in the first place, and without it
    // the child exits with 1.
    if (::setresgid(11, 12, 13) != 0 || ::setresuid(21, 22, 23) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  // Kills and collects the child on each way out of the test, including the early return of a
  // failed ASSERT.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  const std::string proc_status = "/proc/" + std::to_string(pid) + "/status";
  // After the fork the child may not have run yet, so the test waits for this line in its status
  // file. The user ids are set last, so once they show, the group ids are in place too.
  std::string expected_line = "Uid:\t21\t22\t23";
  (void)testing::PollUntil(
      [&] { return CommandOutput("grep -c '^" + expected_line + "' " + proc_status) == "1\n"; });
  ProcBsdInfo bsd{};
  ASSERT_TRUE(Read(records_, pid, PROC_PIDTBSDINFO, bsd));
  const auto ps = Words(CommandOutput("ps -o ruid=,euid=,suid=,rgid=,egid=,sgid= -p " + std::to_string(pid)));
  ASSERT_EQ(ps.size(), 6u);
  EXPECT_EQ(bsd.ruid, std::stoul(ps[0]));
  EXPECT_EQ(bsd.uid, std::stoul(ps[1]));
  EXPECT_EQ(bsd.svuid, std::stoul(ps[2]));
  EXPECT_EQ(bsd.rgid, std::stoul(ps[3]));
  EXPECT_EQ(bsd.gid, std::stoul(ps[4]));
  EXPECT_EQ(bsd.svgid, std::stoul(ps[5]));
  // Fixed numbers on top of the comparison with ps: if both had been read from a child that still
  // had its parent's ids, they would agree with each other but not with 21 and 13.
  EXPECT_EQ(bsd.ruid, 21u);
  EXPECT_EQ(bsd.svgid, 13u);
}

// Counts threads in the test's own process: three sleepers and the thread that reads make at least
// four. The lower bound allows for further threads of the process.
TEST(RealThreadsTest, ThreadCountsAgreeWithPs) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&stop] {
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  LinuxProcessRecords records("/proc");
  ProcTaskInfo task{};
  // The result is kept and asserted after the joins. An ASSERT that returned here would destroy
  // joinable std::thread objects, and that terminates the program.
  const bool read = Read(records, ::getpid(), PROC_PIDTASKINFO, task);
  const std::string nlwp = CommandOutput("ps -o nlwp= -p " + std::to_string(::getpid()));
  stop = true;
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(task.threadnum, std::stoi(nlwp));
  EXPECT_GE(task.threadnum, 4);
  // The reading thread itself runs.
  EXPECT_GE(task.numrunning, 1);
  // The process total also contains the time of threads that have ended, so the sum over the live
  // ones cannot be the larger.
  EXPECT_LE(task.threads_user, task.total_user);
  EXPECT_GT(task.csw, 0);
}

// Walks the child's maps file and looks up each mapping through the records. The child sleeps
// throughout, so its mappings stay put between the two reads.
TEST_F(RealProcessTest, RegionsAgreeWithMaps) {
  std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
  std::uint64_t previous_end = 0;
  int regions = 0;
  for (std::string line; std::getline(maps, line);) {
    SCOPED_TRACE(line);
    const auto words = Words(line);
    // The first word is "start-end" in hex, the end being the first address past the mapping:
    // "00400000-00452000" gives 0x400000 and 0x452000. The unsigned 64-bit parse matters for
    // mappings in the upper half of the address space.
    const std::uint64_t start = std::stoull(words[0].substr(0, words[0].find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(words[0].substr(words[0].find('-') + 1), nullptr, 16);
    // Bits are 1 for read, 2 for write and 4 for execute, so "r-xp" gives 5. The fourth letter is
    // not part of this; it decides the share mode below.
    const std::uint32_t protection = (words[1][0] == 'r' ? 1u : 0u) | (words[1][1] == 'w' ? 2u : 0u) |
                                     (words[1][2] == 'x' ? 4u : 0u);
    // The start, the last byte, and (for the first region after a gap) an address in
    // the gap all find this mapping.
    std::vector<std::uint64_t> addresses = {start, end - 1};
    // The end of the previous mapping is the first address of the gap, if there is one. Before the
    // first mapping previous_end is 0, so address 0 is tried as well. For adjacent mappings it
    // would equal start, which is in the list already.
    if (start > previous_end) addresses.push_back(previous_end);
    for (std::uint64_t address : addresses) {
      ProcRegionInfo region{};
      ASSERT_TRUE(Read(records_, pid_, PROC_PIDREGIONINFO, region, address)) << address;
      EXPECT_EQ(region.address, start);
      EXPECT_EQ(region.size, end - start);
      EXPECT_EQ(region.protection, protection);
      EXPECT_EQ(region.offset, std::stoull(words[2], nullptr, 16));
      EXPECT_EQ(region.share_mode, words[1][3] == 's' ? kShareShared : kSharePrivate);
      EXPECT_LE(region.pages_resident, region.size / static_cast<std::uint64_t>(::getpagesize()));
      EXPECT_EQ(region.pages_resident >= region.private_pages_resident, true);
    }
    previous_end = end;
    ++regions;
  }
  EXPECT_GT(regions, 3);
  ProcRegionInfo beyond{};
  // After the loop previous_end is the end of the last mapping. Nothing ends above that address,
  // so there is no region to answer with.
  EXPECT_FALSE(Read(records_, pid_, PROC_PIDREGIONINFO, beyond, previous_end));
}

TEST_F(RealProcessTest, ArgumentBlockHoldsWhatWasStarted) {
  std::int32_t argmax = 0;
  std::size_t length = sizeof argmax;
  const int argmax_name[2] = {CTL_KERN, KERN_ARGMAX};
  // The length goes in as the capacity of the buffer and comes back as the number of bytes
  // written, so it must be set anew before each call.
  ASSERT_EQ(records_.sysctl(argmax_name, 2, &argmax, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::to_string(argmax) + "\n", CommandOutput("getconf ARG_MAX"));

  std::vector<char> block(static_cast<std::size_t>(argmax));
  length = block.size();
  const int args_name[3] = {CTL_KERN, KERN_PROCARGS2, pid_};
  ASSERT_EQ(records_.sysctl(args_name, 3, block.data(), &length), 0);
  // The block starts with the argument count as a 4-byte integer, low byte first: two arguments
  // give 02 00 00 00. Then come the executable's path, padding, the arguments and the environment.
  std::string expected(4, '\0');
  expected[0] = 2;
  // The path is the one the kernel resolved, not the one given to start the program: /bin/sleep
  // may be a link to another file. The argument below keeps the spelling that was used.
  expected += fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe").string();
  // At least one NUL ends the path, and more follow until the arguments start at a multiple of 8.
  // For /usr/bin/sleep that is 4 + 14 = 18, padded to 24. A path that already ended on a multiple
  // of 8 would get 8 NULs.
  do {
    expected.push_back('\0');
  } while (expected.size() % 8 != 0);
  expected += std::string("/bin/sleep") + '\0' + "1000" + '\0';
  for (const std::string& e : env_) expected += e + '\0';
  EXPECT_EQ(std::string(block.data(), length), expected);

  // Too small a buffer for the arguments fails instead of cutting them.
  length = 20;
  // The count and the padded path take at least 8 bytes and the two arguments 11 + 5, so 20 bytes
  // cannot hold them whatever the path is.
  EXPECT_EQ(records_.sysctl(args_name, 3, block.data(), &length), -1);
  // Room for the arguments but not the whole environment: whole strings only.
  const std::size_t without_env = expected.size() - 30;  // 8 + 15 + 7 bytes of env
  length = without_env + 10;
  ASSERT_EQ(records_.sysctl(args_name, 3, block.data(), &length), 0);
  // Of the ten spare bytes "ALPHA=1" and its NUL take 8. The remaining 2 cannot hold the 15 bytes
  // of the next string, so they stay unused and the returned length says so.
  EXPECT_EQ(std::string(block.data(), length), expected.substr(0, without_env + 8));
}

TEST_F(RealProcessTest, DescriptorListAgreesWithLsof) {
  // With no buffer the call returns the number of bytes to provide. That figure may be more than
  // the list really needs, so the second call's result decides the length.
  const int needed = records_.proc_pidinfo(pid_, PROC_PIDLISTFDS, 0, nullptr, 0);
  ASSERT_GT(needed, 0);
  std::vector<ProcFdInfo> list(static_cast<std::size_t>(needed) / sizeof(ProcFdInfo));
  const int written = records_.proc_pidinfo(pid_, PROC_PIDLISTFDS, 0, list.data(), needed);
  ASSERT_GT(written, 0);
  // Without the cut, entries the call did not write would enter the map below as if they were
  // descriptors.
  list.resize(static_cast<std::size_t>(written) / sizeof(ProcFdInfo));
  std::map<int, std::uint32_t> ours;
  for (const ProcFdInfo& e : list) ours[e.fd] = e.type;

  // lsof's field output: "f<fd>" then "t<type>" per descriptor.
  std::map<int, std::uint32_t> theirs;
  std::istringstream lsof(CommandOutput("lsof -w -n -P -p " + std::to_string(pid_) + " -F ft"));
  int fd = -1;
  for (std::string line; std::getline(lsof, line);) {
    // lsof also lists things without a number, such as "fcwd" and "ftxt". They set fd to -1, so
    // the type line that follows them is skipped.
    if (line[0] == 'f') fd = std::isdigit(static_cast<unsigned char>(line[1])) ? std::stoi(line.substr(1)) : -1;
    if (line[0] != 't' || fd < 0) continue;
    const std::string type = line.substr(1);
    // The kind for types not named below, such as lsof's a_inode for anonymous inodes.
    std::uint32_t kind = PROX_FDTYPE_OTHER;
    if (type == "REG" || type == "DIR" || type == "CHR" || type == "BLK") kind = PROX_FDTYPE_VNODE;
    if (type == "FIFO") kind = PROX_FDTYPE_PIPE;
    if (type == "unix" || type == "IPv4" || type == "IPv6" || type == "sock") kind = PROX_FDTYPE_SOCKET;
    theirs[fd] = kind;
  }
  // Comparing the maps checks the set of descriptors and their kinds at once: one missing on
  // either side fails as much as a wrong kind. It has to come before the lookups below, since
  // operator[] adds an entry for a missing key.
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours[testing::kChildFileFd], PROX_FDTYPE_VNODE);
  EXPECT_EQ(ours[testing::kChildDirFd], PROX_FDTYPE_VNODE);
  EXPECT_EQ(ours[testing::kChildPipeFd], PROX_FDTYPE_PIPE);
  EXPECT_EQ(ours[testing::kChildSocketFd], PROX_FDTYPE_SOCKET);
}

TEST_F(RealProcessTest, VnodeRecordsAgreeWithStat) {
  struct Case {
    int fd;
    std::string path;
    std::int32_t type;
    std::int64_t offset;
    std::uint32_t open_flags;
  };
  const std::string file = (scratch_.path() / "file").string();
  // A regular file open for reading and writing at offset 123, and a directory open for reading at
  // offset 0. The two differ in type, offset and flags, so no fixed answer would satisfy both.
  for (const Case& c : {Case{testing::kChildFileFd, file, kVnodeRegular, 123, kOpenRead | kOpenWrite},
                        Case{testing::kChildDirFd, scratch_.path().string(), kVnodeDirectory, 0,
                             kOpenRead}}) {
    SCOPED_TRACE(c.path);
    VnodeFdInfoWithPath record{};
    // The literal pins the size of the record: if its layout changed, sizeof would follow along
    // and hide it.
    ASSERT_EQ(records_.proc_pidfdinfo(pid_, c.fd, PROC_PIDFDVNODEPATHINFO, &record, sizeof record),
              1200);
    EXPECT_EQ(std::string(record.path), c.path);
    EXPECT_EQ(record.vi.type, c.type);
    EXPECT_EQ(record.pfi.offset, c.offset);
    EXPECT_EQ(record.pfi.open_flags, c.open_flags);
    // Asks for inode, size, links, owner, group, raw mode, modification time, and the device's
    // major and minor numbers. The path is quoted for the shell, and -L follows links.
    const auto st = Words(CommandOutput("stat -L -c '%i %s %h %u %g %f %Y %Hd %Ld' '" + c.path + "'"));
    ASSERT_EQ(st.size(), 9u);
    EXPECT_EQ(record.vi.stat.ino, std::stoull(st[0]));
    EXPECT_EQ(record.vi.stat.size, std::stoll(st[1]));
    EXPECT_EQ(record.vi.stat.nlink, std::stoul(st[2]));
    EXPECT_EQ(record.vi.stat.uid, std::stoul(st[3]));
    EXPECT_EQ(record.vi.stat.gid, std::stoul(st[4]));
    // stat prints the raw mode in hex and without a prefix, hence the explicit base. It includes
    // the file type bits.
    EXPECT_EQ(record.vi.stat.mode, std::stoul(st[5], nullptr, 16));
    EXPECT_EQ(record.vi.stat.mtime, std::stoll(st[6]));
    // The record packs a device with the major number in the top byte and the minor below it:
    // major 8, minor 2 becomes 0x08000002.
    EXPECT_EQ(record.vi.stat.dev, (std::stoul(st[7]) << 24) | std::stoul(st[8]));
  }
  // Not file-system objects, and descriptors that are not open: EBADF.
  for (int fd : {testing::kChildPipeFd, testing::kChildSocketFd, 77}) {
    SCOPED_TRACE(fd);
    VnodeFdInfoWithPath record{};
    // Cleared first so that an error left by an earlier call cannot pass for this one, and copied
    // straight after the call, before the test macros run code that may change it.
    errno = 0;
    const int written = records_.proc_pidfdinfo(pid_, fd, PROC_PIDFDVNODEPATHINFO, &record, sizeof record);
    const int error = errno;
    EXPECT_LT(written, 1200);
    EXPECT_EQ(error, EBADF);
  }
}

TEST_F(RealProcessTest, RusageAgreesWithTheKernel) {
  RusageInfoV3 usage{};
  ASSERT_EQ(records_.proc_pid_rusage(pid_, RUSAGE_INFO_V3, &usage), 0);
  EXPECT_EQ(usage.resident_size / 1024, std::stoull(Ps("rss=")));
  // Start after boot, in nanoseconds: ps's etimes counts whole seconds since then.
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const double age = static_cast<double>(now.tv_sec) - static_cast<double>(usage.proc_start_abstime) / 1e9;
  EXPECT_NEAR(age, std::stod(Ps("etimes=")), 1.5);
  EXPECT_EQ(records_.proc_pid_rusage(pid_, 2, &usage), -1) << "only v3";
}

TEST_F(RealProcessTest, NameIsTheCommand) {
  char name[256] = {};
  // The result is the length without a terminator, 5 for "sleep". Passing 255 for a zeroed buffer
  // of 256 leaves the last byte as a NUL whatever is written.
  ASSERT_EQ(records_.proc_name(pid_, name, 255), 5);
  EXPECT_STREQ(name, "sleep");
  EXPECT_EQ(records_.proc_name(pid_, name, 3), 3) << "never more than the capacity";
}

TEST_F(RealProcessTest, AProcessThatEndsBetweenReadsFailsEveryRead) {
  // Opens the process's directory once and passes the descriptor to the Read functions. This makes
  // it possible to end the process at a chosen point between two reads.
  UniqueFd dir = records_.OpenProcess(pid_);
  ASSERT_TRUE(dir);
  ProcBsdInfo bsd{};
  // Shows that the descriptor worked while the process existed; otherwise the failures below would
  // prove nothing.
  ASSERT_TRUE(records_.ReadBsdInfo(dir.get(), bsd));
  child_->Reap();
  // The directory held from before the end no longer reads, even if the pid is reused.
  ProcTaskInfo task{};
  RusageInfoV3 usage{};
  ProcRegionInfo region{};
  VnodeFdInfoWithPath vnode{};
  EXPECT_FALSE(records_.ReadBsdInfo(dir.get(), bsd));
  EXPECT_FALSE(records_.ReadTaskInfo(dir.get(), task));
  EXPECT_FALSE(records_.ReadRusage(dir.get(), usage));
  EXPECT_FALSE(records_.ReadRegionInfo(dir.get(), 0, region));
  EXPECT_EQ(records_.ListDescriptors(dir.get(), nullptr, 0), -1);
  // This function returns the error number itself. ESRCH means that the process is gone, as
  // opposed to the EBADF the tests expect for a descriptor that is closed or not a file.
  EXPECT_EQ(records_.ReadVnodePath(dir.get(), testing::kChildFileFd, vnode), ESRCH)
      << "ends the open-file scan rather than skipping one descriptor";
  // From here on the calls go by pid again and must report the same end as the calls on the held
  // directory.
  EXPECT_EQ(Read(records_, pid_, PROC_PIDTBSDINFO, bsd), false);
  EXPECT_EQ(records_.proc_pid_rusage(pid_, RUSAGE_INFO_V3, &usage), -1);
  const int written =
      records_.proc_pidfdinfo(pid_, testing::kChildFileFd, PROC_PIDFDVNODEPATHINFO, &vnode, sizeof vnode);
  const int error = errno;
  EXPECT_EQ(written, 0);
  EXPECT_EQ(error, ESRCH);
}

// A session holds the directory of the process it read last; once that process is
// reaped it answers nothing, whoever has its pid by then, and lets the held directory go.
TEST_F(RealProcessTest, AHeldDirectoryAnswersOnlyForItsProcess) {
  const auto session = records_.OpenSession(0);
  ProcBsdInfo bsd{};
  ProcTaskInfo task{};
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTBSDINFO, bsd));
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTASKINFO, task));
  EXPECT_EQ(bsd.pid, static_cast<std::uint32_t>(pid_));
  child_->Reap();
  errno = 0;
  const bool read = Read(records_, pid_, PROC_PIDTBSDINFO, bsd);
  const int error = errno;
  EXPECT_FALSE(read);
  EXPECT_EQ(error, ESRCH);
  EXPECT_FALSE(Read(records_, pid_, PROC_PIDTASKINFO, task));

  // What the session keeps of a process is its directory and the record files read
  // (its own thread's stat too when it has one thread), and nothing once let go.
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  session->Forget();
  EXPECT_EQ(records_.KeptDescriptors(), 0);
  const auto before = open_fds();
  ASSERT_TRUE(Read(records_, ::getpid(), PROC_PIDTBSDINFO, bsd));
  ASSERT_TRUE(Read(records_, ::getpid(), PROC_PIDTASKINFO, task));
  EXPECT_EQ(records_.KeptDescriptors(), task.threadnum == 1 ? 4 : 3);
  EXPECT_EQ(open_fds(), before + records_.KeptDescriptors());
  session->Forget();
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(records_.KeptDescriptors(), 0);
}

// ---- Processes kept between requests ---------------------------------------------

// Sleeping children of one thread each; killed and reaped however the test ends.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) Add();
  }
  ~Sleepers() {
    for (pid_t pid : pids_) Reap(pid);
  }
  pid_t Add() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A program of one thread, whatever runtime this test was built with.
      ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) {
      pids_.push_back(pid);
      // Past the exec: a fork of this process could still gain a runtime's thread.
      const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
      std::string text;
      EXPECT_TRUE(testing::PollUntil([&] { return ReadFileAt(AT_FDCWD, comm.c_str(), text) && text == "sleep\n"; }));
    }
    return pid;
  }
  // Kills and reaps the oldest one; its pid.
  pid_t EndOldest() {
    const pid_t pid = pids_.front();
    pids_.erase(pids_.begin());
    Reap(pid);
    return pid;
  }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  static void Reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::vector<pid_t> pids_;
};

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The pids whose /proc entries this process has open, by descriptor: what is kept
// (the listing's own descriptor, of /proc/self, left out).
std::set<int> PidsHeldOpen() {
  std::set<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (error || target.rfind("/proc/", 0) != 0) continue;
    const std::size_t end = target.find('/', 6);
    const std::string number = target.substr(6, end == std::string::npos ? std::string::npos : end - 6);
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
      pids.insert(std::stoi(number));
    }
  }
  pids.erase(::getpid());
  return pids;
}

// The descriptors kept for a process read whole: its directory, stat and status, and its
// own thread's stat when it has one thread only (a sanitizer's runtime may give a
// forked child a second).
int KeptWhole(const std::string& proc_root, pid_t pid) {
  std::string status;
  if (!ReadFileAt(AT_FDCWD, (proc_root + "/" + std::to_string(pid) + "/status").c_str(), status)) return -1;
  const std::size_t at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 9, nullptr, 10) == 1 ? 4 : 3;
}

// One request of pidinfo and one of taskinfo, as a scan asks them.
bool ScanOne(LinuxProcessRecords& records, LinuxProcessRecords::Session& session, int pid) {
  ProcBsdInfo bsd{};
  ProcTaskInfo task{};
  session.BeginRequest();
  const bool bsd_read = Read(records, pid, PROC_PIDTBSDINFO, bsd);
  session.BeginRequest();
  const bool task_read = Read(records, pid, PROC_PIDTASKINFO, task);
  return bsd_read && task_read && bsd.pid == static_cast<std::uint32_t>(pid);
}

// Budget: each process of one thread kept whole takes 4 descriptors (directory, stat,
// status, its thread's stat; 3 with more threads). With room for two, the least
// recently asked goes first; another session with nothing to give up reads without
// keeping; nothing is over budget.
TEST(KeptProcessesTest, TheBudgetEvictsTheLeastRecentlyAsked) {
  Sleepers sleepers(3);
  const pid_t a = sleepers.pids()[0], b = sleepers.pids()[1], c = sleepers.pids()[2];
  const int whole = KeptWhole("/proc", a);
  ASSERT_GT(whole, 0);
  for (const pid_t pid : {b, c}) ASSERT_EQ(KeptWhole("/proc", pid), whole);
  const int two = 2 * whole;
  const std::size_t before = OpenDescriptors();
  {
    LinuxProcessRecords records("/proc", two);
    const std::size_t idle = before + 1;  // the reader's /proc
    {
      const auto session = records.OpenSession(0);
      ASSERT_TRUE(ScanOne(records, *session, a));
      ASSERT_TRUE(ScanOne(records, *session, b));
      EXPECT_EQ(records.KeptDescriptors(), two);
      EXPECT_EQ(PidsHeldOpen(), (std::set<int>{a, b}));

      ASSERT_TRUE(ScanOne(records, *session, a));  // b is now the least recently asked
      ASSERT_TRUE(ScanOne(records, *session, c));
      EXPECT_EQ(PidsHeldOpen(), (std::set<int>{a, c}));
      EXPECT_EQ(records.KeptDescriptors(), two);
      EXPECT_EQ(OpenDescriptors(), idle + two);

      // Another connection finds the budget spent and nothing of its own to give up: it
      // still answers, holding only the process at hand, and lets it go when it ends.
      std::thread other([&] {
        const auto own = records.OpenSession(0);
        EXPECT_TRUE(ScanOne(records, *own, b));
        EXPECT_LE(records.KeptDescriptors(), two);
        EXPECT_EQ(PidsHeldOpen(), (std::set<int>{a, b, c}));
        EXPECT_EQ(OpenDescriptors(), idle + two + 1) << "b's directory, outside the budget";
      });
      other.join();
      EXPECT_EQ(PidsHeldOpen(), (std::set<int>{a, c}));
      EXPECT_EQ(records.KeptDescriptors(), two);

      // What was not asked for within the expiry goes; what was asked for just now stays.
      records.ExpireKept();
      EXPECT_EQ(records.KeptDescriptors(), two);
      records.ExpireKept(LinuxProcessRecords::kKeptExpiry);
      EXPECT_EQ(records.KeptDescriptors(), 0);
      EXPECT_EQ(OpenDescriptors(), idle);

      // A budget of nothing keeps only the process of the request at hand.
      LinuxProcessRecords none("/proc", 0);
      const auto none_session = none.OpenSession(0);
      for (pid_t pid : {a, b, c}) ASSERT_TRUE(ScanOne(none, *none_session, pid));
      EXPECT_EQ(none.KeptDescriptors(), 0);
      EXPECT_EQ(PidsHeldOpen(), (std::set<int>{c}));
    }
    // A session's end lets go of what it kept.
    EXPECT_EQ(OpenDescriptors(), idle);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Many scans of the whole table while processes come and go: every process is answered
// for itself, and what stays open is what the budget counts, never more than it.
TEST(KeptProcessesTest, ScansLeakNoDescriptors) {
  Sleepers sleepers(8);
  const std::size_t before = OpenDescriptors();
  constexpr int kBudget = 64;
  {
    LinuxProcessRecords records("/proc", kBudget);
    const auto session = records.OpenSession(0);
    const std::size_t idle = before + 1;  // the reader's /proc
    for (int scan = 0; scan < 20; ++scan) {
      std::vector<int> pids;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
      }
      // A view's rows keep a file of their own (statm) beside the full records'.
      const auto view_row = [&](int pid) {
        session->BeginRequest();
        ProcTaskAllInfo row{};
        return Read(records, pid, PROC_PIDTASKALLVIEW, row) && row.bsd.pid == static_cast<std::uint32_t>(pid);
      };
      for (int pid : pids) (void)ScanOne(records, *session, pid);  // some end meanwhile
      for (int pid : pids) (void)view_row(pid);
      for (pid_t pid : sleepers.pids()) {
        EXPECT_TRUE(ScanOne(records, *session, pid)) << pid;
        EXPECT_TRUE(view_row(pid)) << pid;
      }
      const pid_t gone = sleepers.EndOldest();
      EXPECT_FALSE(ScanOne(records, *session, gone)) << "a reaped process is not answered";
      EXPECT_FALSE(view_row(gone)) << "nor is its view row";
      sleepers.Add();
      EXPECT_LE(records.KeptDescriptors(), kBudget);
      EXPECT_LE(OpenDescriptors(), idle + kBudget + 1) << "the budget and the process at hand";
    }
    session->Forget();
    EXPECT_EQ(records.KeptDescriptors(), 0);
    EXPECT_EQ(OpenDescriptors(), idle);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// The namespace's init's part of the test below: 0 when every check holds, otherwise
// the failed check on standard error.
int RunPidReuse(const std::string& proc_root) {
  int failures = 0;
  const auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "failed: %s\n", what.c_str());
      ++failures;
    }
  };
  if (::mount("proc", proc_root.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    std::perror("mount proc");
    return 4;
  }
  // A child named `name` that sleeps; the next pid given out is `after` + 1.
  const auto start = [&](const char* name, pid_t after) -> pid_t {
    if (after > 0) {
      const std::string last = std::to_string(after);
      const UniqueFd fd = OpenAt(AT_FDCWD, (proc_root + "/sys/kernel/ns_last_pid").c_str(), O_WRONLY);
      if (!fd || ::write(fd.get(), last.data(), last.size()) != static_cast<ssize_t>(last.size())) return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_NAME, name);
      for (;;) ::pause();
    }
    const std::string comm = proc_root + "/" + std::to_string(pid) + "/comm";
    std::string text;
    if (!testing::PollUntil([&] { return ReadFileAt(AT_FDCWD, comm.c_str(), text) && text == std::string(name) + "\n"; })) {
      return -1;
    }
    return pid;
  };
  const auto end = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  };
  const auto bsd_of = [&](LinuxProcessRecords& records, pid_t pid, ProcBsdInfo& bsd) {
    return Read(records, pid, PROC_PIDTBSDINFO, bsd);
  };

  LinuxProcessRecords records(proc_root);
  const auto session = records.OpenSession(0);
  ProcBsdInfo bsd{};
  ProcTaskInfo task{};
  const pid_t old = start("old-proc", 0);
  check(old > 1, "the first child started");
  session->BeginRequest();
  check(bsd_of(records, old, bsd) && std::string(bsd.comm) == "old-proc", "the old process is read");
  const std::uint64_t old_start = bsd.start_sec * 1000000 + bsd.start_usec;
  session->BeginRequest();
  check(Read(records, old, PROC_PIDTASKINFO, task), "the old process's task info");
  // Whole: more than its directory (3 files more with one thread, 2 with more).
  check(records.KeptDescriptors() >= 3, "the old process is kept whole");

  // Between requests: the pid reused after the reap is answered for the newcomer.
  end(old);
  const pid_t reused = start("new-proc", old - 1);
  check(reused == old, "the pid was given again: " + std::to_string(reused) + " for " + std::to_string(old));
  session->BeginRequest();
  check(bsd_of(records, old, bsd) && std::string(bsd.comm) == "new-proc", "pidinfo answers for the new process");
  check(bsd.pid == static_cast<std::uint32_t>(old), "with its pid");
  check(bsd.start_sec * 1000000 + bsd.start_usec >= old_start, "and its own start time");
  session->BeginRequest();
  check(Read(records, old, PROC_PIDTASKINFO, task), "taskinfo of the new process");
  char name[32] = {};
  session->BeginRequest();
  check(records.proc_name(old, name, sizeof name - 1) == 8 && std::string(name) == "new-proc",
        "the name of the new process");

  // Within one request: once it has read the process, the newcomer that takes the pid
  // mid-request is not read; the next request reads it.
  session->BeginRequest();
  check(bsd_of(records, old, bsd), "the request reads the second process");
  end(reused);
  const pid_t third = start("third-proc", old - 1);
  check(third == old, "the pid was given a third time");
  errno = 0;
  check(!bsd_of(records, old, bsd) && errno == ESRCH, "the rest of the request fails with ESRCH");
  check(!Read(records, old, PROC_PIDTASKINFO, task), "every later read of that request fails");
  session->BeginRequest();
  check(bsd_of(records, old, bsd) && std::string(bsd.comm) == "third-proc", "the next request reads the third");
  end(third);
  session->BeginRequest();
  check(!bsd_of(records, old, bsd), "no process has the pid any more");
  return failures == 0 ? 0 : 1;
}

// A pid given again to another process, forced in a pid namespace of the test's own
// (its init sets ns_last_pid): what was kept for the old process never answers for the
// new one, between requests or within one. Runs in a child that is the new namespace's
// init, with a /proc of that namespace mounted in a private mount namespace, so nothing
// outside sees any of it.
TEST(KeptProcessesTest, AReusedPidInAPidNamespaceIsAnsweredForTheNewProcess) {
  ScratchDir scratch;
  const std::string proc_root = (scratch.path() / "proc").string();
  fs::create_directories(proc_root);
  const testing::ChildOutcome outcome = testing::RunInChild([&] {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      std::perror("unshare");
      ::_exit(2);
    }
    const pid_t init = ::fork();
    if (init == 0) ::_exit(RunPidReuse(proc_root));
    int status = 0;
    ::waitpid(init, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  });
  ASSERT_TRUE(outcome.exited) << outcome.stderr_text;
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

TEST(RealKernelTest, MissingProcessesAndBadArguments) {
  LinuxProcessRecords records("/proc");
  ProcBsdInfo bsd{};
  EXPECT_FALSE(Read(records, -1, PROC_PIDTBSDINFO, bsd));
  // Pid 0 is not short for the calling process here, unlike in the process control's setpriority.
  EXPECT_FALSE(Read(records, 0, PROC_PIDTBSDINFO, bsd));
  EXPECT_EQ(records.proc_pidinfo(::getpid(), PROC_PIDTBSDINFO, 0, &bsd, 135), 0) << "too small";
  EXPECT_EQ(records.proc_pidinfo(::getpid(), 99, 0, &bsd, sizeof bsd), 0) << "unknown flavor";
  char name[16];
  EXPECT_EQ(records.proc_name(-1, name, sizeof name), 0);
  // The test's own pid certainly exists under /proc, so a failure here shows that the reader looks
  // under the root it was given.
  LinuxProcessRecords nowhere("/nonexistent-proc-root");
  EXPECT_FALSE(Read(nowhere, ::getpid(), PROC_PIDTBSDINFO, bsd));
}

// ---- Fixture trees ---------------------------------------------------------------

// A stat line with every field 0 but those given (numbered as in proc(5)).
std::string StatLine(int pid, const std::string& name, char state, std::map<int, std::string> set,
                     int fields = 52) {
  // Fields 1 to 3 are the pid, the name in parentheses and the state, so the loop starts at 4. For
  // example pid 7, name x, state S, field 4 set to 1 and five fields in all give "7 (x) S 1 0". A
  // smaller field count makes a line that was cut short.
  std::string line = std::to_string(pid) + " (" + name + ") " + state;
  for (int i = 4; i <= fields; ++i) line += " " + (set.count(i) ? set[i] : std::string("0"));
  return line + "\n";
}

const std::string kStatus =
    "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1\t2\t3\t2\nGid:\t4\t5\t6\t5\n"
    "FDSize:\t64\nVmLck:\t       8 kB\nVmRSS:\t     148 kB\nRssAnon:\t     100 kB\nVmSwap:\t      20 kB\n"
    "voluntary_ctxt_switches:\t3\nnonvoluntary_ctxt_switches:\t4\n";
// Has no memory lines such as RssAnon or VmSwap, as for a kernel thread, which owns no user
// memory. A reader must take their absence as zero and not as a failure.
const std::string kKernelStatus =
    "Name:\tkworker\nState:\tI (idle)\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nFDSize:\t64\n"
    "voluntary_ctxt_switches:\t9\nnonvoluntary_ctxt_switches:\t0\n";

// Builds a small /proc look-alike from plain files and links. A test writes just the files its
// case needs, so a missing file is itself a case: it stands for a process that went away.
class FixtureTest : public ::testing::Test {
 protected:
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a reader opens it. Binary mode and std::string carry embedded NULs through. An
    // existing file is replaced.
    std::ofstream(path, std::ios::binary) << text;
  }
  void Link(const std::string& relative, const std::string& target) {
    const fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    // The target need not exist: "socket:[4242]" is just the text of the link, which is how the
    // kernel names such descriptors.
    fs::create_symlink(target, path);
  }
  // One level below the scratch directory, so that other files of a test can lie beside the tree
  // without looking like part of it.
  fs::path root() const { return scratch_.path() / "proc"; }

  ScratchDir scratch_;
};

TEST_F(FixtureTest, NameWithParenthesesAndSpaces) {
  const std::string name = "a) (b c";
  Write("100/stat", StatLine(100, name, 'S', {{4, "1"}, {5, "100"}, {7, "34817"}, {8, "-1"},
                                              {10, "5"}, {12, "2"}, {14, "250"}, {15, "150"},
                                              {18, "25"}, {19, "5"}, {20, "2"}, {22, "100"},
                                              {23, "8192000"}, {24, "10"}, {41, "3"}}));
  Write("100/status", kStatus);
  Write("100/task/100/stat", StatLine(100, name, 'R', {{14, "200"}, {15, "100"}}));
  Write("100/task/100/status", kStatus);
  Write("100/task/101/stat", StatLine(101, name, 'S', {{14, "30"}, {15, "20"}}));
  Write("100/task/101/status", kStatus);
  LinuxProcessRecords records(root().string());

  ProcBsdInfo bsd{};
  ASSERT_TRUE(Read(records, 100, PROC_PIDTBSDINFO, bsd));
  EXPECT_STREQ(bsd.comm, name.c_str());
  EXPECT_STREQ(bsd.name, name.c_str());
  EXPECT_EQ(bsd.pid, 100u);
  EXPECT_EQ(bsd.ppid, 1u);
  EXPECT_EQ(bsd.status, kStatusSleep);
  EXPECT_EQ((std::vector<std::uint32_t>{bsd.ruid, bsd.uid, bsd.svuid, bsd.rgid, bsd.gid, bsd.svgid}),
            (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(bsd.nfiles, 64u);
  EXPECT_EQ(bsd.pgid, 100u);
  EXPECT_EQ(bsd.tdev, (136u << 24) | 1u) << "tty_nr 34817 is major 136, minor 1";
  EXPECT_EQ(bsd.tpgid, 0u) << "no terminal";
  EXPECT_EQ(bsd.nice, 5);

  ProcTaskInfo task{};
  ASSERT_TRUE(Read(records, 100, PROC_PIDTASKINFO, task));
  const std::uint64_t tick = 1000000000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(task.virtual_size, 8192000u);
  EXPECT_EQ(task.resident_size, 148u * 1024) << "status's summed figure, not stat's 10 pages";
  EXPECT_EQ(task.total_user, 250 * tick);
  EXPECT_EQ(task.total_system, 150 * tick);
  EXPECT_EQ(task.threads_user, 230 * tick);
  EXPECT_EQ(task.threads_system, 120 * tick);
  EXPECT_EQ(task.policy, 3);
  EXPECT_EQ(task.faults, 7);
  EXPECT_EQ(task.pageins, 2);
  EXPECT_EQ(task.csw, 14);
  EXPECT_EQ(task.threadnum, 2);
  EXPECT_EQ(task.numrunning, 1);
  EXPECT_EQ(task.priority, 25);

  char buffer[256] = {};
  Write("100/comm", name + "\n");
  EXPECT_EQ(records.proc_name(100, buffer, 255), static_cast<int>(name.size()));
  EXPECT_STREQ(buffer, name.c_str());
}

// The live threads' times and switches, whether the process is one thread whose
// earlier threads ended (its stat counts theirs too) or the walk decides.
TEST_F(FixtureTest, LiveThreadTotalsLeaveEndedThreadsOut) {
  const std::string few_switches =
      "Name:\tx\nUid:\t1\t2\t3\t2\nGid:\t4\t5\t6\t5\nFDSize:\t64\n"
      "voluntary_ctxt_switches:\t1\nnonvoluntary_ctxt_switches:\t2\n";
  // One thread left of several: the process's stat holds 250+150 ticks, its thread 200+100.
  Write("500/stat", StatLine(500, "one", 'R', {{14, "250"}, {15, "150"}, {20, "1"}}));
  Write("500/status", few_switches);
  Write("500/task/500/stat", StatLine(500, "one", 'R', {{14, "200"}, {15, "100"}}));
  Write("500/task/500/status", few_switches);
  // One thread counted while the leader is a zombie: the walk counts every task.
  Write("600/stat", StatLine(600, "led", 'S', {{14, "250"}, {15, "150"}, {20, "1"}}));
  Write("600/status", kStatus);
  Write("600/task/600/stat", StatLine(600, "led", 'Z', {{14, "5"}, {15, "1"}}));
  Write("600/task/600/status", kStatus);
  Write("600/task/601/stat", StatLine(601, "led", 'R', {{14, "30"}, {15, "20"}}));
  Write("600/task/601/status", kStatus);
  // Threads that ran on after the process's stat was read: their sum passes its total.
  Write("700/stat", StatLine(700, "ran", 'R', {{14, "250"}, {15, "150"}, {20, "2"}}));
  Write("700/status", kStatus);
  Write("700/task/700/stat", StatLine(700, "ran", 'R', {{14, "260"}, {15, "100"}}));
  Write("700/task/700/status", kStatus);
  Write("700/task/701/stat", StatLine(701, "ran", 'S', {{14, "40"}, {15, "60"}}));
  Write("700/task/701/status", kStatus);
  LinuxProcessRecords records(root().string());
  const auto session = records.OpenSession(0);
  const std::uint64_t tick = 1000000000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));

  struct Case {
    int pid;
    std::uint64_t user, system;
    std::int32_t switches, running;
    std::uint64_t total_user = 250, total_system = 150;
  };
  for (const Case& c : {Case{500, 200, 100, 3, 1}, Case{600, 35, 21, 14, 1}, Case{700, 300, 160, 14, 1, 300, 160}}) {
    SCOPED_TRACE(c.pid);
    ProcTaskInfo task{};
    ASSERT_TRUE(Read(records, c.pid, PROC_PIDTASKINFO, task));
    ProcTaskAllInfo all{};
    ASSERT_TRUE(Read(records, c.pid, PROC_PIDTASKALLINFO, all));
    for (const ProcTaskInfo& t : {task, all.task}) {
      EXPECT_EQ(t.total_user, c.total_user * tick);
      EXPECT_EQ(t.total_system, c.total_system * tick);
      EXPECT_EQ(t.threads_user, c.user * tick);
      EXPECT_EQ(t.threads_system, c.system * tick);
      EXPECT_EQ(t.csw, c.switches);
      EXPECT_EQ(t.numrunning, c.running);
    }
  }
}

// A pid given to a new process after the old one was reaped: the directory held from
// the old one no longer reads, so the new one is answered, never the old.
TEST_F(FixtureTest, AReusedPidIsAnsweredForTheNewProcess) {
  const auto make = [&](const std::string& name, const std::string& start) {
    Write("100/stat", StatLine(100, name, 'S', {{4, "1"}, {22, start}}));
    Write("100/status", kStatus);
    Write("100/comm", name + "\n");
    Write("100/task/100/stat", StatLine(100, name, 'S', {{14, start}}));
    Write("100/task/100/status", kStatus);
  };
  make("old", "100");
  LinuxProcessRecords records(root().string());
  const auto session = records.OpenSession(0);
  // Another reader's tree, served by the same thread, has a process 100 of its own.
  ScratchDir other_scratch;
  const fs::path other_root = other_scratch.path() / "proc";
  fs::create_directories(other_root / "100");
  std::ofstream(other_root / "100/stat") << StatLine(100, "other", 'S', {{22, "5"}});
  std::ofstream(other_root / "100/status") << kStatus;
  LinuxProcessRecords other(other_root.string());
  const auto other_session = other.OpenSession(0);

  ProcBsdInfo bsd{};
  ProcTaskInfo task{};
  char name[32] = {};
  ASSERT_TRUE(Read(records, 100, PROC_PIDTBSDINFO, bsd));
  EXPECT_STREQ(bsd.comm, "old");
  const std::uint64_t old_start = bsd.start_sec;
  ASSERT_TRUE(Read(other, 100, PROC_PIDTBSDINFO, bsd));
  EXPECT_STREQ(bsd.comm, "other");
  ASSERT_TRUE(Read(records, 100, PROC_PIDTASKINFO, task));
  EXPECT_EQ(records.proc_name(100, name, sizeof name - 1), 3);
  EXPECT_STREQ(name, "old");

  fs::remove_all(root() / "100");  // reaped
  make("new", "90000");
  session->BeginRequest();  // each read below is a request of its own
  ASSERT_TRUE(Read(records, 100, PROC_PIDTBSDINFO, bsd));
  EXPECT_STREQ(bsd.comm, "new");
  EXPECT_NE(bsd.start_sec, old_start);
  fs::remove_all(root() / "100");
  make("newer", "95000");
  session->BeginRequest();
  ASSERT_TRUE(Read(records, 100, PROC_PIDTASKINFO, task));
  const std::uint64_t tick = 1000000000 / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  EXPECT_EQ(task.threads_user, 95000 * tick) << "the new process's thread";
  fs::remove_all(root() / "100");
  make("newest", "99000");
  session->BeginRequest();
  EXPECT_EQ(records.proc_name(100, name, sizeof name - 1), 6);
  EXPECT_STREQ(name, "newest");
  fs::remove_all(root() / "100");
  session->BeginRequest();
  EXPECT_FALSE(Read(records, 100, PROC_PIDTBSDINFO, bsd)) << "no process 100 any more";
}

// One request answers for one process: when the process it is reading ends and its pid
// is given to another mid-request, the rest of the request fails with ESRCH instead of
// reading the newcomer. The next request reads the newcomer.
TEST_F(FixtureTest, ARequestNeverGoesOnWithTheProcessThatTookItsPid) {
  const auto make = [&](const std::string& file) {
    const std::string data = (scratch_.path() / file).string();
    std::ofstream(data) << file;
    Link("700/fd/3", data);
    Link("700/fd/4", data);
    Write("700/fdinfo/3", "pos:\t0\nflags:\t0100000\nmnt_id:\t25\n");
    Write("700/fdinfo/4", "pos:\t0\nflags:\t0100000\nmnt_id:\t25\n");
    return data;
  };
  const std::string old_file = make("old");
  LinuxProcessRecords records(root().string());
  const auto session = records.OpenSession(0);
  session->BeginRequest();
  std::vector<ProcFdInfo> list(4);
  ASSERT_EQ(records.proc_pidinfo(700, PROC_PIDLISTFDS, 0, list.data(), 4 * 8), 2 * 8);
  VnodeFdInfoWithPath record{};
  ASSERT_EQ(records.proc_pidfdinfo(700, 3, PROC_PIDFDVNODEPATHINFO, &record, sizeof record), 1200);
  EXPECT_EQ(std::string(record.path), old_file);

  fs::remove_all(root() / "700");  // reaped, and the pid taken again
  const std::string new_file = make("new");
  for (int fd : {4, 3}) {
    SCOPED_TRACE(fd);
    errno = 0;
    EXPECT_EQ(records.proc_pidfdinfo(700, fd, PROC_PIDFDVNODEPATHINFO, &record, sizeof record), 0);
    EXPECT_EQ(errno, ESRCH);
  }
  char name[32] = {};
  EXPECT_EQ(records.proc_name(700, name, sizeof name - 1), 0) << "nor another call of the same request";

  session->BeginRequest();
  ASSERT_EQ(records.proc_pidfdinfo(700, 4, PROC_PIDFDVNODEPATHINFO, &record, sizeof record), 1200);
  EXPECT_EQ(std::string(record.path), new_file);
}

TEST_F(FixtureTest, ZombieKernelThreadTruncatedAndVanishing) {
  // Field 52 is the exit status in the form wait() returns it: 256 is an exit with code 1. The
  // record passes it on unchanged.
  Write("200/stat", StatLine(200, "gone", 'Z', {{4, "1"}, {20, "1"}, {52, "256"}}));
  Write("200/status", kStatus);
  Write("200/cmdline", "");
  Write("200/environ", "");
  // 34 characters, longer than either name field of the record: comm keeps the first 15 and name
  // the first 31, while proc_name returns all 34.
  const std::string long_name = "kworker/0:1-events_power_efficient";
  Write("300/stat", StatLine(300, long_name, 'I', {{4, "2"}, {20, "1"}}));
  Write("300/status", kKernelStatus);
  Write("300/cmdline", "");
  Write("300/environ", "");
  Write("300/comm", long_name + "\n");
  Write("300/io", "rchar: 0\nwchar: 0\nsyscr: 0\nsyscw: 0\nread_bytes: 0\nwrite_bytes: 0\n");
  // Cut in the middle of its fields.
  Write("400/stat", StatLine(400, "cut", 'S', {}, 30));
  Write("400/status", kStatus);
  // Has ended between the stat read and the next one.
  Write("500/stat", StatLine(500, "vanishing", 'S', {}));
  // Process 500 has a stat file and nothing else, so whatever needs a second file finds the
  // process gone.
  LinuxProcessRecords records(root().string());

  ProcBsdInfo bsd{};
  ASSERT_TRUE(Read(records, 200, PROC_PIDTBSDINFO, bsd));
  EXPECT_EQ(bsd.status, kStatusZombie);
  EXPECT_EQ(bsd.xstatus, 256u);
  ASSERT_TRUE(Read(records, 300, PROC_PIDTBSDINFO, bsd));
  EXPECT_EQ(bsd.status, kStatusSleep);
  EXPECT_EQ(std::string(bsd.comm), long_name.substr(0, 15));
  EXPECT_EQ(std::string(bsd.name), long_name.substr(0, 31));
  char name[256] = {};
  EXPECT_EQ(records.proc_name(300, name, 255), static_cast<int>(long_name.size()));
  RusageInfoV3 usage{};
  ASSERT_EQ(records.proc_pid_rusage(300, RUSAGE_INFO_V3, &usage), 0);
  EXPECT_EQ(usage.phys_footprint, 0u) << "a kernel thread has no memory of its own";

  // Both processes have an empty command line. The call fails for them instead of returning a
  // block with a count of zero.
  for (int pid : {200, 300}) {
    SCOPED_TRACE(pid);
    char block[256];
    std::size_t length = sizeof block;
    const int args_name[3] = {CTL_KERN, KERN_PROCARGS2, pid};
    EXPECT_EQ(records.sysctl(args_name, 3, block, &length), -1) << "no argument block";
  }

  EXPECT_FALSE(Read(records, 400, PROC_PIDTBSDINFO, bsd));
  ProcTaskInfo task{};
  EXPECT_FALSE(Read(records, 400, PROC_PIDTASKINFO, task));
  EXPECT_EQ(records.proc_pid_rusage(400, RUSAGE_INFO_V3, &usage), -1);

  // A record that is half filled from the stat line must not be reported as a success, in the
  // combined flavor either.
  ProcTaskAllInfo all{};
  EXPECT_FALSE(Read(records, 500, PROC_PIDTBSDINFO, bsd));
  EXPECT_FALSE(Read(records, 500, PROC_PIDTASKINFO, task));
  EXPECT_FALSE(Read(records, 500, PROC_PIDTASKALLINFO, all));
  EXPECT_EQ(records.proc_pid_rusage(500, RUSAGE_INFO_V3, &usage), -1);
}

TEST_F(FixtureTest, RegionFromSmaps) {
  // KiB in a page, 4 with 4096-byte pages. The fixture is written in multiples of it, so the
  // expected page counts hold for other page sizes.
  const long kb = ::getpagesize() / 1024;
  // Builds one smaps entry in which one resident page is shared and clean, the rest are private
  // and dirty, and two more are swapped out. With 5 pages of 4 KiB that is Rss 20 kB, Shared_Clean
  // 4 kB, Private_Dirty 16 kB and Swap 8 kB.
  auto block = [&](const std::string& header, int rss_pages, const std::string& flags) {
    const std::string p = std::to_string(rss_pages * kb);
    return header + "\nSize:  99 kB\nRss:  " + p + " kB\nShared_Clean:  " + std::to_string(kb) +
           " kB\nShared_Dirty:  0 kB\nPrivate_Clean:  0 kB\nPrivate_Dirty:  " +
           std::to_string((rss_pages - 1) * kb) + " kB\nSwap:  " + std::to_string(2 * kb) +
           " kB\nVmFlags: " + flags + "\n";
  };
  // Two mappings with a gap from 0x452000 to 0x652000. The first has a path with a space in it,
  // the second has no path at all, and their flags differ in each property checked below.
  Write("600/smaps",
        block("00400000-00452000 r-xp 00001000 08:02 173521      /usr/bin/a b", 5, "rd ex mr mw me dw sr") +
            block("00652000-00655000 rw-s 00000000 00:00 0 ", 3, "rd wr sh mr mw me ms dc lo rr"));
  LinuxProcessRecords records(root().string());
  ProcRegionInfo region{};
  ASSERT_TRUE(Read(records, 600, PROC_PIDREGIONINFO, region, 0));
  EXPECT_EQ(region.address, 0x400000u);
  EXPECT_EQ(region.size, 0x52000u);
  EXPECT_EQ(region.offset, 0x1000u);
  EXPECT_EQ(region.protection, kProtRead | kProtExecute);
  // What the mapping may be changed to comes from the flags mr, mw and me, not from the current
  // "r-xp", which lacks write.
  EXPECT_EQ(region.max_protection, kProtRead | kProtWrite | kProtExecute);
  EXPECT_EQ(region.inheritance, kInheritCopy);
  EXPECT_EQ(region.share_mode, kSharePrivate);
  // From the flag sr, advice for sequential reading. The second mapping has rr, for random access.
  EXPECT_EQ(region.behavior, kBehaviorSequential);
  EXPECT_EQ(region.pages_resident, 5u);
  EXPECT_EQ(region.shared_pages_resident, 1u);
  EXPECT_EQ(region.private_pages_resident, 4u);
  EXPECT_EQ(region.pages_dirtied, 4u);
  EXPECT_EQ(region.pages_swapped_out, 2u);
  EXPECT_EQ(region.obj_id, 173521u);
  EXPECT_EQ(region.user_wired_count, 0u);

  // 0x452000 is the end of the first mapping and so no longer inside it; the lookup moves on
  // across the gap.
  ASSERT_TRUE(Read(records, 600, PROC_PIDREGIONINFO, region, 0x452000));
  EXPECT_EQ(region.address, 0x652000u) << "the first mapping that ends above the address";
  EXPECT_EQ(region.protection, kProtRead | kProtWrite);
  // The flag dc says that a fork does not copy this mapping; the first mapping lacks it and is
  // inherited as a copy.
  EXPECT_EQ(region.inheritance, kInheritNone);
  EXPECT_EQ(region.share_mode, kShareShared);
  EXPECT_EQ(region.behavior, kBehaviorRandom);
  // The flag lo marks locked memory and gives a count of 1; without it the count above is 0.
  EXPECT_EQ(region.user_wired_count, 1u);
  EXPECT_EQ(region.pages_resident, 3u);
  EXPECT_FALSE(Read(records, 600, PROC_PIDREGIONINFO, region, 0x655000));
}

// The kind of a descriptor follows from the text its link holds, and a link to a path needs a look
// at the file. Process 700 has no stat or status file, so these reads must do without them.
TEST_F(FixtureTest, DescriptorKindsAndVnodeRecords) {
  const std::string data = (scratch_.path() / "data").string();
  std::ofstream(data) << "0123456789";
  Link("700/fd/3", data);
  Link("700/fd/4", "socket:[4242]");
  Link("700/fd/5", "pipe:[77]");
  Link("700/fd/6", "anon_inode:[eventpoll]");
  // Starts with a slash like an ordinary path, yet it is shared memory without a file of that
  // name, so the prefix has to be recognised before the path is treated as a file.
  Link("700/fd/7", "/memfd:cache (deleted)");
  Link("700/fd/8", "anon_inode:[eventfd]");
  Link("700/fd/9", scratch_.path().string());
  // The flags are octal. The lowest two bits are the access mode: 1 is write-only here, and 0 for
  // the directory below is read-only. The higher bits do not enter the record's open flags.
  Write("700/fdinfo/3", "pos:\t7\nflags:\t0100001\nmnt_id:\t25\nino:\t1\n");
  Write("700/fdinfo/9", "pos:\t0\nflags:\t0200000\nmnt_id:\t25\n");
  LinuxProcessRecords records(root().string());

  const int needed = records.proc_pidinfo(700, PROC_PIDLISTFDS, 0, nullptr, 0);
  EXPECT_GE(needed, 7 * 8);
  std::vector<ProcFdInfo> list(static_cast<std::size_t>(needed) / 8);
  const int written = records.proc_pidinfo(700, PROC_PIDLISTFDS, 0, list.data(), needed);
  ASSERT_EQ(written, 7 * 8);
  std::map<int, std::uint32_t> kinds;
  // Gathered in a map because the order in which a directory lists its entries is not fixed.
  for (int i = 0; i < 7; ++i) kinds[list[static_cast<std::size_t>(i)].fd] = list[static_cast<std::size_t>(i)].type;
  EXPECT_EQ(kinds, (std::map<int, std::uint32_t>{{3, PROX_FDTYPE_VNODE},
                                                 {4, PROX_FDTYPE_SOCKET},
                                                 {5, PROX_FDTYPE_PIPE},
                                                 {6, PROX_FDTYPE_KQUEUE},
                                                 {7, PROX_FDTYPE_PSHM},
                                                 {8, PROX_FDTYPE_OTHER},
                                                 {9, PROX_FDTYPE_VNODE}}));
  // A buffer for two entries gets two.
  EXPECT_EQ(records.proc_pidinfo(700, PROC_PIDLISTFDS, 0, list.data(), 16), 16);

  VnodeFdInfoWithPath record{};
  ASSERT_EQ(records.proc_pidfdinfo(700, 3, PROC_PIDFDVNODEPATHINFO, &record, sizeof record), 1200);
  EXPECT_EQ(std::string(record.path), data);
  EXPECT_EQ(record.pfi.offset, 7);
  EXPECT_EQ(record.pfi.open_flags, kOpenWrite);
  EXPECT_EQ(record.vi.type, kVnodeRegular);
  EXPECT_EQ(record.vi.stat.size, 10);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(record.vi.stat.ino, st.st_ino);
  ASSERT_EQ(records.proc_pidfdinfo(700, 9, PROC_PIDFDVNODEPATHINFO, &record, sizeof record), 1200);
  EXPECT_EQ(record.vi.type, kVnodeDirectory);
  EXPECT_EQ(record.pfi.open_flags, kOpenRead);

  // 4 is open but a socket, 42 has no link at all; both are answered with EBADF, and the process
  // itself still counts as present.
  for (int fd : {4, 42}) {
    SCOPED_TRACE(fd);
    const int written = records.proc_pidfdinfo(700, fd, PROC_PIDFDVNODEPATHINFO, &record, sizeof record);
    const int error = errno;
    EXPECT_EQ(written, 0);
    EXPECT_EQ(error, EBADF);
  }
}

TEST_F(FixtureTest, ArgumentBlockLayout) {
  Link("800/exe", "/usr/bin/thing");  // 14 bytes: 4 + 14 + 1 pads to 24
  // The explicit lengths here and below are needed because a string built from a plain literal
  // would stop at the first NUL.
  Write("800/cmdline", std::string("thing\0-v\0", 9));
  Write("800/environ", std::string("A=1\0B=22", 8));  // the last string has no NUL
  Write("900/cmdline", std::string("rewritten title", 15));
  Write("900/environ", "");
  LinuxProcessRecords records(root().string());
  char block[128];
  std::size_t length = sizeof block;
  const int name800[3] = {CTL_KERN, KERN_PROCARGS2, 800};
  ASSERT_EQ(records.sysctl(name800, 3, block, &length), 0);
  // Count 4, path 14, padding 6, arguments 9 and environment 9 make 42 bytes. The environment file
  // has 8 bytes; the ninth is the NUL the reader adds to the last string.
  std::string expected("\x02\0\0\0/usr/bin/thing\0\0\0\0\0\0thing\0-v\0A=1\0B=22\0", 4 + 14 + 6 + 9 + 9);
  EXPECT_EQ(std::string(block, length), expected);

  const int name900[3] = {CTL_KERN, KERN_PROCARGS2, 900};
  // The previous call left the size of its own result in length, 42, and that would be taken as
  // the capacity now.
  length = sizeof block;
  ASSERT_EQ(records.sysctl(name900, 3, block, &length), 0);
  // With an empty path the count is followed by four NULs up to 8. The title has 15 bytes and gets
  // a NUL, which makes 24 in total, and the count is 1.
  EXPECT_EQ(std::string(block, length), std::string("\x01\0\0\0\0\0\0\0rewritten title\0", 24))
      << "no executable: an empty path; arguments without NULs are one string";
}

TEST(ProcParseTest, StatLinesThatDoNotParse) {
  StatFields f;
  // In turn: nothing at all, no parentheses, no closing one, a state of two letters, and a word in
  // place of the 38th number. That word stands in field 41, the policy, so a bad value that late
  // still fails the line.
  for (const char* line : {"", "12 no parens S 1", "12 (x S 1 2", "12 (x) SS 1 2 3",
                           "12 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 "
                           "23 24 25 26 27 28 29 30 31 32 33 34 35 36 37 notanumber 39"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseStat(line, f));
  }
  // The name is a lone closing parenthesis, again found by taking the last one. The numbers start
  // at field 4, so the 38th is field 41, the policy.
  ASSERT_TRUE(ParseStat("7 ()) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 "
                        "25 26 27 28 29 30 31 32 33 34 35 36 37 38\n",
                        f));
  EXPECT_EQ(f.name, ")");
  EXPECT_EQ(f.policy, 38u);
  EXPECT_EQ(f.exit_code, 0) << "older kernels end the line before field 52";
}

TEST(ProcParseTest, StatmTakesItsFirstTwoFields) {
  struct StatmCase {
    const char* text;
    bool parses;
    std::uint64_t size, resident;
  };
  const std::vector<StatmCase> cases = {
      {"2386 384 320 18 0 170 0\n", true, 2386, 384},
      {"0 0 0 0 0 0 0\n", true, 0, 0},  // a kernel thread or a zombie
      {"18446744073709551615 7", true, 18446744073709551615u, 7},
      {"", false, 0, 0},
      {"2386", false, 0, 0},
      {"2386 -1 0", false, 0, 0},
      {"2386 x 0", false, 0, 0},
  };
  for (const StatmCase& c : cases) {
    SCOPED_TRACE(c.text);
    StatmFields f{99, 99};
    EXPECT_EQ(ParseStatm(c.text, f), c.parses);
    EXPECT_EQ(f.size, c.parses ? c.size : 99u) << "a failed parse leaves the fields as they were";
    EXPECT_EQ(f.resident, c.parses ? c.resident : 99u);
  }
}

TEST(ProcParseTest, BootWallTimeStandsUntilTheClockMovesPastTheTolerance) {
  struct Case {
    std::uint64_t kept, measured, expected;
  } cases[] = {
      {0, 5000000000, 5000000000},           // the first measurement is kept
      {5000000000, 5000000001, 5000000000},  // read jitter
      {5000000000, 4999000000, 5000000000},  // at the tolerance
      {5000000000, 5001000001, 5001000001},  // the wall clock was stepped forward
      {5000000000, 3000000000, 3000000000},  // and back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SteadyBootWall(c.kept, c.measured, 1000000), c.expected) << c.kept << " " << c.measured;
  }
}

TEST_F(RealProcessTest, StartTimeIsTheSameAtEveryRead) {
  const std::uint64_t boot = BootWallTime();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(BootWallTime(), boot) << i;
  // Two objects, as two connections' handlers would have.
  LinuxProcessRecords other{"/proc"};
  ProcBsdInfo first{};
  ASSERT_TRUE(Read(records_, pid_, PROC_PIDTBSDINFO, first));
  for (int i = 0; i < 2000; ++i) {
    ProcBsdInfo again{};
    ASSERT_TRUE(Read(i % 2 ? other : records_, pid_, PROC_PIDTBSDINFO, again));
    ASSERT_EQ(std::tie(again.start_sec, again.start_usec), std::tie(first.start_sec, first.start_usec)) << i;
  }
}

// Ticks are scaled by the clock rate, and terminal numbers are repacked from the kernel's layout
// into the record's. A minor of 300 is stored as 44 in the low byte and 256 shifted up by 12, and
// must come back in one piece below the major.
TEST(ProcParseTest, TicksAndDevices) {
  EXPECT_EQ(TicksToNanoseconds(0, 100), 0u);
  EXPECT_EQ(TicksToNanoseconds(1, 100), 10000000u);
  // Multiplying first would overflow.
  EXPECT_EQ(TicksToNanoseconds(99999999999, 100), 999999999990000000u);
  // A rate of zero gives 0 and not a division by zero.
  EXPECT_EQ(TicksToNanoseconds(7, 0), 0u);
  EXPECT_EQ(RecordDeviceFromTtyNr(0), 0u);
  // The kernel keeps the major above the lowest 8 bits, the record above the lowest 24: major 4,
  // minor 1 goes from 0x401 to 0x04000001.
  EXPECT_EQ(RecordDeviceFromTtyNr((4u << 8) | 1u), (4u << 24) | 1u);
  // Minor 300 spills into the high bits of the kernel's encoding.
  EXPECT_EQ(RecordDeviceFromTtyNr((136u << 8) | (300u & 0xff) | ((300u & ~0xffu) << 12)),
            (136u << 24) | 300u);
  for (char state : {'R', 'S', 'D', 'I', 'T', 't', 'Z', 'X', '?'}) {
    SCOPED_TRACE(state);
    // The first group that contains the letter decides. Upper and lower case t both count as
    // stopped, idle and uninterruptible waits as sleeping, and a letter in no group, here the
    // question mark, gives 0.
    const std::uint32_t expected = std::string("R").find(state) != std::string::npos ? kStatusRun
                                   : std::string("SDI").find(state) != std::string::npos ? kStatusSleep
                                   : std::string("Tt").find(state) != std::string::npos ? kStatusStopped
                                   : std::string("ZX").find(state) != std::string::npos ? kStatusZombie
                                                                                        : 0u;
    EXPECT_EQ(StatusFromState(state), expected);
  }
}

}  // namespace
}  // namespace privhelper::linux_platform
