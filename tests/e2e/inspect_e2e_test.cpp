// The process inspection commands through the real daemon, against a child started
// with known arguments, environment and descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "fakes/inspected_child.h"
#include "wire/proc_records.h"
#include "privhelper_settings.h"
#include "support/sanitizer.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;
using wire::ProcBsdInfo;
using wire::ProcRegionInfo;
using wire::ProcTaskAllInfo;
using wire::ProcTaskInfo;
using wire::RusageInfoV3;

// Copies a reply's byte block into a wire record. A size mismatch is reported as a failure, yet
// the copy is bounded by the smaller size, so a short block leaves the rest of the record zero and
// a long one does not overrun it.
template <typename Record>
Record Decode(const Data& bytes) {
  Record record{};
  EXPECT_EQ(bytes.size(), sizeof record);
  std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
  return record;
}

// Uses the overload that reports errors by value: a link that cannot be read, such as a descriptor
// closed since it was listed, gives an empty string instead of an exception.
std::string ReadLink(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log();
    connection_ = daemon_.Connect();
    ASSERT_NE(connection_, nullptr);
    // The test's own pid in the name keeps test processes that run at the same time out of each
    // other's tree.
    scratch_ = std::filesystem::temp_directory_path() /
               ("privhelper-inspect-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch_ / "dir");
  }
  void TearDown() override {
    std::error_code ignored;
    // The error overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(scratch_, ignored);
  }

  // Sends the command as a key with an empty string, next to the pid. A call without a reply is
  // recorded as a failure under the command's name, and the dictionary is returned as it stands,
  // so the caller's checks go on.
  Dictionary Ask(const std::string& key, std::int64_t pid) {
    Dictionary reply;
    EXPECT_EQ(connection_->Call({{key, ""}, {"pid", pid}}, 10s, reply), AwaitStatus::kReply) << key;
    return reply;
  }

  // Returns a reference into the reply, so the reply must outlive it. A missing key or a value of
  // another type gives the shared empty block, which then fails the size check in Decode.
  static const Data& DataOf(const Dictionary& reply, const std::string& key) {
    static const Data kNone;
    const Value* value = reply.Find(key);
    const Data* data = value == nullptr ? nullptr : value->get_if<Data>();
    return data == nullptr ? kNone : *data;
  }

  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
  std::unique_ptr<client::DaemonConnection> connection_;
  std::filesystem::path scratch_;
};

TEST_F(InspectTest, EveryCommandDescribesAKnownChild) {
  const std::vector<std::string> env = {"PRIVHELPER_E2E=inspect", "SECOND=two words"};
  testing::InspectedChild child({"/bin/sleep", "1000"}, env, scratch_ / "file", scratch_ / "dir");
  ASSERT_GT(child.pid(), 0);
  // The status and name checks below need a settled child: it must have reached its sleep before
  // the first question is asked.
  ASSERT_TRUE(child.WaitSleeping());
  const std::string proc = "/proc/" + std::to_string(child.pid());

  {
    const Dictionary reply = Ask("pidinfo", child.pid());
    // Dictionaries keep their order, and the reply tag has to be the first entry.
    EXPECT_EQ(reply.items()[0].first, "reply_pidinfo");
    EXPECT_EQ(reply.GetInt64("result"), 1);
    const auto bsd = Decode<ProcBsdInfo>(DataOf(reply, "pidinfo"));
    EXPECT_EQ(bsd.pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(bsd.ppid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_STREQ(bsd.comm, "sleep");
    EXPECT_EQ(bsd.uid, ::geteuid());
    EXPECT_EQ(bsd.status, wire::kStatusSleep);
  }
  {
    const Dictionary reply = Ask("taskinfo", child.pid());
    EXPECT_EQ(reply.GetInt64("result"), 1);
    const auto task = Decode<ProcTaskInfo>(DataOf(reply, "taskinfo"));
    EXPECT_EQ(task.threadnum, 1);
    EXPECT_GT(task.virtual_size, task.resident_size);
    EXPECT_GT(task.resident_size, 0u);
  }
  {
    const Dictionary reply = Ask("taskallinfo", child.pid());
    EXPECT_EQ(reply.GetInt64("result"), 1);
    const auto all = Decode<ProcTaskAllInfo>(DataOf(reply, "taskallinfo"));
    EXPECT_EQ(all.bsd.pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_STREQ(all.bsd.name, "sleep");
    EXPECT_EQ(all.task.threadnum, 1);
  }
  {
    const Dictionary reply = Ask("rusage", child.pid());
    EXPECT_EQ(reply.GetInt64("result"), 1);
    const auto usage = Decode<RusageInfoV3>(DataOf(reply, "rusage"));
    EXPECT_GT(usage.resident_size, 0u);
    EXPECT_GT(usage.proc_start_abstime, 0u);
  }
  {
    const Dictionary reply = Ask("regioninfo", child.pid());
    EXPECT_EQ(reply.GetInt64("result"), 1);
    // The expected region is the child's lowest mapping, the first line of its maps file. A line
    // starting "00400000-00401000 r-xp" gives start 0x400000 and end 0x401000, so a size of
    // 0x1000; stoull stops at the blank after the end address.
    const auto region = Decode<ProcRegionInfo>(DataOf(reply, "regioninfo"));
    std::ifstream maps(proc + "/maps");
    std::string first;
    ASSERT_TRUE(std::getline(maps, first));
    const std::uint64_t start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
    const std::uint64_t end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
    EXPECT_EQ(region.address, start) << first;
    EXPECT_EQ(region.size, end - start) << first;
  }
  // Compared as a whole dictionary, so an extra entry such as a result would fail too.
  EXPECT_EQ(Ask("pidname", child.pid()), (Dictionary{{"reply_pidname", "sleep"}}));
  {
    const Dictionary reply = Ask("arguments", child.pid());
    EXPECT_EQ(reply.GetInt64("result"), 1);
    const Data& block = DataOf(reply, "arguments");
    // Stops the test before the count is read from a block too short to hold it.
    ASSERT_GE(block.size(), 8u);
    std::int32_t argc;
    std::memcpy(&argc, block.data(), 4);
    EXPECT_EQ(argc, 2);
    // The block names the executable as the kernel resolved it, which differs from "/bin/sleep"
    // where /bin or the program is a link.
    const std::string exe = ReadLink(proc + "/exe");
    std::string expected(4, '\0');
    std::memcpy(expected.data(), &argc, 4);
    expected += exe;
    // At least one NUL follows the path, then more up to a multiple of 8. A 14-character path ends
    // at 18 and is padded to 24; a 12-character path ends at 16, already a multiple, and still
    // gets eight NULs, up to 24. A plain while loop would miss that case.
    do {
      expected.push_back('\0');
    } while (expected.size() % 8 != 0);
    // The NULs are added as single characters, because a string literal would be cut at the first
    // one. Arguments come first, then the environment in the order given.
    expected += std::string("/bin/sleep") + '\0' + "1000" + '\0';
    for (const std::string& e : env) expected += e + '\0';
    EXPECT_EQ(std::string(block.begin(), block.end()), expected);
  }
  {
    const Dictionary reply = Ask("pidfiles", child.pid());
    EXPECT_EQ(reply.GetInt64("result"), 1);
    // The oracle: every descriptor whose link in /proc names a file-system path.
    Array fds, paths;
    // Keyed by number, not by name, so that descriptor 10 sorts after 9. The directory iterator
    // promises no order, while the reply is compared in ascending order.
    std::map<int, std::string> links;
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      links[std::stoi(entry.path().filename().string())] = ReadLink(entry.path().string());
    }
    for (const auto& [fd, link] : links) {
      // Leaves out pipes, sockets and the like, whose links read as "pipe:[1234]", and links that
      // could not be read.
      if (link.empty() || link[0] != '/') continue;
      fds.emplace_back(static_cast<std::int64_t>(fd));
      paths.emplace_back(link);
    }
    EXPECT_EQ(reply, (Dictionary{{"reply_pidfiles", "reply_pidfiles"},
                                 {"result", 1},
                                 {"pidfds", fds},
                                 {"pidfiles", paths}}));
    // Proves that the oracle saw the two descriptors the child was given; without this, two
    // equally incomplete lists would pass.
    EXPECT_EQ(links[testing::kChildFileFd], (scratch_ / "file").string());
    EXPECT_EQ(links[testing::kChildDirFd], (scratch_ / "dir").string());
  }
}

TEST_F(InspectTest, AProcessThatIsGoneFailsEveryCommand) {
  pid_t gone;
  {
    testing::InspectedChild child({"/bin/sleep", "1000"}, {}, scratch_ / "file", scratch_ / "dir");
    // The pid is copied out because the child object is destroyed at the end of this block, and
    // the commands below need a pid whose process has gone.
    gone = child.pid();
  }
  for (const char* key : {"pidinfo", "taskinfo", "taskallinfo", "regioninfo", "rusage", "arguments"}) {
    SCOPED_TRACE(key);
    const std::string tag = std::string("reply_") + key;
    // Whole comparison again: a failed command answers its tag and result 0, with no byte block.
    EXPECT_EQ(Ask(key, gone), (Dictionary{{tag, tag}, {"result", 0}}));
  }
  // These two show a missing process differently: pidname has no result entry and gives an empty
  // name, while pidfiles reports success with two empty lists.
  EXPECT_EQ(Ask("pidname", gone), (Dictionary{{"reply_pidname", ""}}));
  EXPECT_EQ(Ask("pidfiles", gone), (Dictionary{{"reply_pidfiles", "reply_pidfiles"},
                                               {"result", 1},
                                               {"pidfds", Array{}},
                                               {"pidfiles", Array{}}}));
}

TEST_F(InspectTest, NegativePidsAreRefusedWithTheirLogLines) {
  for (const char* key : {"pidinfo", "taskinfo", "taskallinfo", "regioninfo", "rusage", "arguments",
                          "pidfiles"}) {
    SCOPED_TRACE(key);
    const std::string tag = std::string("reply_") + key;
    // 4294967295 is 2^32 - 1. Its low 32 bits, read as a signed number, are -1, which is the value
    // the log lines below show.
    EXPECT_EQ(Ask(key, std::int64_t{4294967295}), (Dictionary{{tag, tag}, {"result", 0}}));
  }
  EXPECT_EQ(Ask("pidname", -1), (Dictionary{{"reply_pidname", ""}}));
  const std::string log = daemon_.Log();
  // Eight requests were refused, but they leave six lines: five spell "PID" and one "pid". The
  // spelling is part of what is checked.
  EXPECT_EQ(testing::CountOccurrences(log, "Invalid PID: -1\n"), 5) << log;
  EXPECT_EQ(testing::CountOccurrences(log, "Invalid pid: -1\n"), 1) << log;
}

// The daemon's peak resident memory so far (VmHWM), in bytes; 0 when unreadable.
std::uint64_t PeakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:    5120 kB" the text after the six-character key is parsed; stoull skips the
    // blanks and stops at the unit, giving 5120 * 1024 = 5242880 bytes.
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Any user's process can hold one long path open thousands of times. Its file list
// is cut at the last whole entry that fits a message: the reply arrives, the daemon's
// memory grows by a bounded amount, and the connection goes on.
TEST_F(InspectTest, AFileListLargerThanAMessageIsCutAndTheConnectionGoesOn) {
  constexpr int kDescriptors = 19000;
  std::filesystem::path deep = scratch_;
  while (deep.string().size() < 920) deep /= std::string(60, 'd');
  std::filesystem::create_directories(deep);
  const std::filesystem::path file =
      deep / std::string(986 - deep.string().size() - 1, 'f');
  ASSERT_EQ(file.string().size(), 986u);
  ASSERT_TRUE(std::ofstream(file).good());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    const rlimit raised{kDescriptors + 64, kDescriptors + 64};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(1);
    // What it holds before the copies: whatever the test runner left open, counted
    // here rather than assumed.
    int inherited = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++inherited;
    }
    for (int i = 0; i < kDescriptors; ++i) {
      if (::open(file.c_str(), O_RDONLY) < 0) ::_exit(2);
    }
    // Nothing but an ordinary user's process.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    (void)::write(ready[1], &inherited, sizeof inherited);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  int inherited = 0;
  const bool opened = ::read(ready[0], &inherited, sizeof inherited) == sizeof inherited;
  ::close(ready[0]);
  struct Killer {
    pid_t pid;
    ~Killer() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } killer{holder};
  ASSERT_TRUE(opened);

  const std::uint64_t peak_before = PeakResident(daemon_.pid());
  ASSERT_GT(peak_before, 0u);
  // Pipelined: the request after the large one must be answered on the same connection.
  const std::optional<std::uint64_t> files_id = connection_->Send({{"pidfiles", ""}, {"pid", holder}});
  const std::optional<std::uint64_t> name_id = connection_->Send({{"pidname", ""}, {"pid", holder}});
  ASSERT_TRUE(files_id && name_id);
  Dictionary files;
  ASSERT_EQ(connection_->AwaitReply(*files_id, 100s, files), AwaitStatus::kReply);
  Dictionary name;
  ASSERT_EQ(connection_->AwaitReply(*name_id, 10s, name), AwaitStatus::kReply);
  EXPECT_EQ(name, (Dictionary{{"reply_pidname", "privhelper_e2e_"}}));

  EXPECT_EQ(files.GetInt64("result"), 1);
  const Array* fds = files.Find("pidfds")->get_if<Array>();
  const Array* paths = files.Find("pidfiles")->get_if<Array>();
  ASSERT_TRUE(fds != nullptr && paths != nullptr);
  ASSERT_EQ(fds->size(), paths->size());
  // 19,000 such paths are 18.7 MB: more than a message. Whole entries up to the limit
  // (16 MiB) arrive, and nothing but the held file.
  EXPECT_GT(paths->size(), 14000u);
  EXPECT_LT(paths->size(), static_cast<std::size_t>(kDescriptors));
  std::size_t other = 0;
  for (const Value& path : *paths) other += path == Value(file.string()) ? 0 : 1;
  // The listing's own descriptor was among those counted, and closed since.
  EXPECT_LE(other, static_cast<std::size_t>(inherited))
      << "only the held file, and the " << inherited << " descriptors open before it";

  // The lists stay within one message and its encoding within another: the peak grows
  // by at most 2.5 messages (40 MiB), however many descriptors the process holds. Under
  // AddressSanitizer freed blocks wait in its quarantine instead of being reused, so the
  // peak there follows what was allocated in all: a looser bound, still far below the
  // unbounded list's. ThreadSanitizer's shadow memory grows with every byte touched, so
  // no bound is held there; the plain and AddressSanitizer builds hold it.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kPeakGrowthBound = 128u * 1024 * 1024;
#else
  constexpr std::uint64_t kPeakGrowthBound = 40u * 1024 * 1024;
#endif
  const std::uint64_t growth = PeakResident(daemon_.pid()) - peak_before;
#if !defined(__SANITIZE_THREAD__)
  EXPECT_LE(growth, kPeakGrowthBound) << "VmHWM grew by " << growth << " bytes";
#endif
  std::printf("daemon VmHWM %llu -> +%llu bytes for %zu of %d entries\n",
              static_cast<unsigned long long>(peak_before), static_cast<unsigned long long>(growth),
              paths->size(), kDescriptors);
  EXPECT_TRUE(daemon_.Running());
}

}  // namespace
}  // namespace privhelper::e2e
