// The public client library against the real daemon: typed records checked against ps,
// the pipelined scan, each error kind; the C++ example run, and built again against the
// installed library (CMake package and pkg-config); the Python module's own tests.
#include <privhelper/client.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ctl/split_scan.h"
#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "privhelper_settings.h"
#include "support/process_state.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using testing::CommandOutput;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

std::string Ps(const char* field, pid_t pid) {
  return Trim(CommandOutput(std::string("ps -o ") + field + "= -p " + std::to_string(pid)));
}

// A sleeping child, killed and reaped at the end.
class Sleeper {
 public:
  Sleeper() {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Asleep: past exec and the loader, so its memory no longer moves.
    if (!PollUntil([&] { return Ps("comm", pid_) == "sleep" && testing::ProcessState(pid_) == 'S'; })) {
      ADD_FAILURE() << "the sleeping child did not start";
    }
  }
  ~Sleeper() { Reap(); }
  void Reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A shell that names itself `comm`, holds `args` and waits on a pipe only this test
// writes to.
class NamedWaiter {
 public:
  NamedWaiter(const std::string& comm, std::vector<std::string> args) {
    int in[2];
    if (::pipe(in) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      std::vector<std::string> argv = {"/bin/sh", "-c", "printf %s \"$0\" > /proc/self/comm; read x", comm};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(in[0]);
    hold_ = in[1];
    const std::string proc = "/proc/" + std::to_string(pid_);
    if (!PollUntil([&] { return ReadText(proc + "/comm") == comm + "\n" && testing::ProcessState(pid_) == 'S'; })) {
      ADD_FAILURE() << "the named child did not start";
    }
  }
  NamedWaiter(const NamedWaiter&) = delete;
  NamedWaiter& operator=(const NamedWaiter&) = delete;
  ~NamedWaiter() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  pid_t pid_ = -1;
  int hold_ = -1;
};

class ClientLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log();
  }
  Client Connect(std::chrono::milliseconds timeout = 10s) {
    ClientOptions options;
    options.socket_path = daemon_.socket_path();
    options.timeout = timeout;
    Result<Client> client = Client::Connect(options);
    EXPECT_TRUE(client) << client.error().message;
    return std::move(client).value();
  }
  // Admits this test binary run as root.
  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
};

TEST_F(ClientLibraryTest, TypedRecordsMatchPs) {
  Sleeper child;
  Client client = Connect();
  const Result<BsdInfo> bsd = client.PidInfo(child.pid());
  ASSERT_TRUE(bsd) << bsd.error().message;
  EXPECT_EQ(bsd->pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(bsd->ppid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(bsd->comm.value, "sleep");
  EXPECT_EQ(std::to_string(bsd->nice), Ps("ni", child.pid()));
  const Result<TaskAllInfo> all = client.TaskAll(child.pid());
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(std::to_string(all->taskinfo.threadnum), Ps("nlwp", child.pid()));
  EXPECT_NEAR(static_cast<double>(all->taskinfo.virtual_size / 1024), std::stod(Ps("vsz", child.pid())), 4);
  const Result<ArgumentBlock> block = client.Arguments(child.pid());
  ASSERT_TRUE(block) << block.error().message;
  EXPECT_EQ(block->executable, "/usr/bin/sleep");
  EXPECT_EQ(block->arguments, (std::vector<std::string>{"sleep", "100"}));
  const Result<std::string> name = client.Name(child.pid());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "sleep");
  EXPECT_TRUE(client.Kill(child.pid(), SIGTERM));
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(ClientLibraryTest, ScanPipelinesAndLeavesOutEndedProcesses) {
  Sleeper a, b, ended;
  const std::int32_t gone = ended.pid();
  ended.Reap();
  std::vector<std::int32_t> pids = {a.pid(), gone, b.pid()};
  // More than one window of requests on the one connection.
  for (int i = 0; i < 600; ++i) pids.push_back(::getpid());
  Client client = Connect();
  const Result<std::vector<TaskAllInfo>> records = client.Scan(pids);
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 602u);
  EXPECT_EQ((*records)[0].pidinfo.pid, static_cast<std::uint32_t>(a.pid()));
  EXPECT_EQ((*records)[1].pidinfo.pid, static_cast<std::uint32_t>(b.pid()));
  EXPECT_EQ((*records)[601].pidinfo.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ((*records)[0].taskinfo.resident_size / 1024, std::stoull(Ps("rss", a.pid())));
}

// A child of four sleeping threads.
testing::ReadyChild SleepingThreads() {
  return testing::ReadyChild([](const std::function<void()>& ready) {
    for (int i = 0; i < 3; ++i) std::thread([] { for (;;) ::pause(); }).detach();
    ready();
  });
}

// The brief table is the task-all record without the thread walk: every field read
// from the process's own stat and status is the full record's (and ps's), the thread
// sums are 0, and an ended process is not in it.
TEST_F(ClientLibraryTest, TheBriefTableIsTheRecordWithoutTheThreadWalk) {
  Sleeper one, ended;
  const std::int32_t gone = ended.pid();
  ended.Reap();
  testing::ReadyChild threads = SleepingThreads();
  ASSERT_TRUE(threads.ready());
  Client client = Connect();
  const Result<std::vector<TaskAllInfo>> table = client.BriefScanAll();
  ASSERT_TRUE(table) << table.error().message;
  const auto row = [&](std::int32_t pid) -> const TaskAllInfo* {
    for (const TaskAllInfo& record : *table) {
      if (record.pidinfo.pid == static_cast<std::uint32_t>(pid)) return &record;
    }
    return nullptr;
  };
  EXPECT_EQ(row(gone), nullptr);
  for (const pid_t pid : {one.pid(), threads.pid()}) {
    SCOPED_TRACE(pid);
    const TaskAllInfo* brief = row(pid);
    ASSERT_NE(brief, nullptr);
    const Result<TaskAllInfo> full = client.TaskAll(pid);
    ASSERT_TRUE(full) << full.error().message;
    const BsdInfo& b = brief->pidinfo;
    const BsdInfo& f = full->pidinfo;
    EXPECT_EQ(std::tie(b.status, b.ppid, b.uid, b.gid, b.ruid, b.svuid, b.nice, b.start_sec, b.start_usec),
              std::tie(f.status, f.ppid, f.uid, f.gid, f.ruid, f.svuid, f.nice, f.start_sec, f.start_usec));
    EXPECT_EQ(b.comm.value, f.comm.value);
    EXPECT_EQ(b.name.value, f.name.value);
    const TaskInfo& t = brief->taskinfo;
    EXPECT_EQ(t.virtual_size, full->taskinfo.virtual_size);
    EXPECT_EQ(t.total_user + t.total_system, full->taskinfo.total_user + full->taskinfo.total_system);
    EXPECT_EQ(std::to_string(t.threadnum), Ps("nlwp", pid));
    EXPECT_EQ(t.resident_size / 1024, std::stoull(Ps("rss", pid)));
    EXPECT_EQ(std::to_string(b.uid), Ps("euid", pid));
    EXPECT_EQ(std::tie(t.threads_user, t.threads_system), std::make_tuple(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(std::tie(t.csw, t.numrunning), std::make_tuple(0, 0));
  }
}

// A view's row holds what the brief record and ps say, read without status: the
// effective ids from the owner of /proc/PID even for a process that is not dumpable
// (whose other files the kernel gives to root), the resident size from statm.
TEST_F(ClientLibraryTest, TheViewsRowsAgreeWithTheBriefRecordAndPs) {
  Sleeper one, ended;
  const std::int32_t gone = ended.pid();
  ended.Reap();
  testing::ReadyChild threads = SleepingThreads();
  testing::ReadyChild other_ids([](const std::function<void()>& ready) {
    if (::setresgid(0, 65534, 0) != 0 || ::setresuid(0, 65534, 0) != 0) std::_Exit(1);
    ::prctl(PR_SET_DUMPABLE, 0);
    ready();
  });
  ASSERT_TRUE(threads.ready());
  ASSERT_TRUE(other_ids.ready());
  Client client = Connect();
  const Result<std::vector<TaskAllInfo>> view = client.ViewScanAll();
  ASSERT_TRUE(view) << view.error().message;
  const Result<std::vector<TaskAllInfo>> brief = client.BriefScanAll();
  ASSERT_TRUE(brief) << brief.error().message;
  const auto row = [](const std::vector<TaskAllInfo>& table, std::int32_t pid) -> const TaskAllInfo* {
    for (const TaskAllInfo& record : table) {
      if (record.pidinfo.pid == static_cast<std::uint32_t>(pid)) return &record;
    }
    return nullptr;
  };
  EXPECT_EQ(row(*view, gone), nullptr);
  EXPECT_GE(view->size(), brief->size() / 2) << "every process is in the view";
  for (const pid_t pid : {one.pid(), threads.pid(), other_ids.pid(), ::getpid()}) {
    SCOPED_TRACE(pid);
    const TaskAllInfo* v = row(*view, pid);
    const TaskAllInfo* b = row(*brief, pid);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(b, nullptr);
    const BsdInfo& vp = v->pidinfo;
    const BsdInfo& bp = b->pidinfo;
    EXPECT_EQ(std::tie(vp.status, vp.ppid, vp.uid, vp.gid, vp.nice, vp.pgid, vp.start_sec, vp.start_usec),
              std::tie(bp.status, bp.ppid, bp.uid, bp.gid, bp.nice, bp.pgid, bp.start_sec, bp.start_usec));
    EXPECT_EQ(vp.comm.value, bp.comm.value);
    EXPECT_EQ(std::to_string(vp.uid), Ps("euid", pid));
    EXPECT_EQ(std::to_string(vp.gid), Ps("egid", pid));
    EXPECT_EQ(std::tie(vp.ruid, vp.rgid, vp.svuid, vp.svgid, vp.nfiles), std::make_tuple(0u, 0u, 0u, 0u, 0u))
        << "status alone holds them";
    const TaskInfo& t = v->taskinfo;
    if (pid != ::getpid()) {
      EXPECT_EQ(t.virtual_size, b->taskinfo.virtual_size);
      EXPECT_EQ(std::to_string(t.threadnum), Ps("nlwp", pid));
      // Sleeping since they were ready: what they hold stays put between the reads.
      EXPECT_EQ(t.resident_size, b->taskinfo.resident_size);
      EXPECT_EQ(t.resident_size / 1024, std::stoull(Ps("rss", pid)));
      EXPECT_EQ(t.total_user + t.total_system, b->taskinfo.total_user + b->taskinfo.total_system);
    }
  }
  const TaskAllInfo* changed = row(*view, other_ids.pid());
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(std::tie(changed->pidinfo.uid, changed->pidinfo.gid), std::make_tuple(65534u, 65534u));
}

// privhelperctl's scan cut over several connections is the one scan: the same records in
// the same order, however it is cut, and whatever extra connection cannot be made.
TEST_F(ClientLibraryTest, AScanCutOverConnectionsIsTheSameScan) {
  Sleeper a, b, ended;
  const std::int32_t gone = ended.pid();
  ended.Reap();
  std::vector<std::int32_t> pids = {a.pid(), gone};
  for (int i = 0; i < 150; ++i) pids.push_back(::getpid());
  pids.push_back(b.pid());
  pids.push_back(gone);
  const auto order = [](const std::vector<TaskAllInfo>& records) {
    std::vector<std::uint32_t> listed;
    for (const TaskAllInfo& record : records) listed.push_back(record.pidinfo.pid);
    return listed;
  };
  Client main = Connect();
  const Result<std::vector<TaskAllInfo>> whole = main.Scan(pids);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), pids.size() - 2);

  ClientOptions options;
  options.socket_path = daemon_.socket_path();
  ClientOptions nowhere;
  nowhere.socket_path = daemon_.socket_path() + ".none";
  struct Case {
    const char* what;
    const ClientOptions* options;
    std::size_t connections;
  };
  for (const Case& c : {Case{"one", &options, 1}, Case{"two", &options, 2}, Case{"four", &options, 4},
                        Case{"more than pids", &options, pids.size() + 3},
                        Case{"extra connections fail", &nowhere, 4}}) {
    SCOPED_TRACE(c.what);
    const Result<std::vector<TaskAllInfo>> cut = ctl::ScanOverConnections(main, *c.options, pids, c.connections);
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_EQ(order(*cut), order(*whole));
  }
  // The daemon served the connection the cuts used for their first slice all along.
  EXPECT_TRUE(main.Name(a.pid()));

  EXPECT_EQ(ctl::ScanConnections(10, 16), 1u) << "a small table";
  EXPECT_EQ(ctl::ScanConnections(1000, 1), 1u) << "one CPU";
  EXPECT_EQ(ctl::ScanConnections(1000, 2), std::min<std::size_t>(2, ctl::kMaxScanConnections));
  EXPECT_EQ(ctl::ScanConnections(1000, 64), ctl::kMaxScanConnections);
}

TEST_F(ClientLibraryTest, ErrorsAreValuesOfTheirOwnKind) {
  const std::string unused = Trim(CommandOutput("cat /proc/sys/kernel/pid_max"));
  const std::int32_t nobody = std::stoi(unused) + 1;
  {
    Client client = Connect(500ms);
    const Result<std::string> name = client.Name(nobody);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().kind, ErrorKind::kNoSuchProcess);
    EXPECT_THROW((void)name.value(), BadResultAccess);
    // Every call on a pid no process has says so, open files too (the daemon answers
    // those with an empty list), as privhelperctl does.
    EXPECT_EQ(client.PidInfo(nobody).error().kind, ErrorKind::kNoSuchProcess);
    EXPECT_EQ(client.Kill(nobody, 0).error().kind, ErrorKind::kNoSuchProcess);
    EXPECT_EQ(client.SetPriority(nobody, 5).error().kind, ErrorKind::kNoSuchProcess);
    const Result<std::vector<OpenFile>> files = client.OpenFiles(nobody);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().kind, ErrorKind::kNoSuchProcess);
    EXPECT_EQ(files.error().message, "pidfiles for process " + std::to_string(nobody) + ": no such process");
    EXPECT_EQ(client.SetPriority(1, 20).error().kind, ErrorKind::kInvalidArgument);
    EXPECT_EQ(client.ApplyBoot(std::string("/bin/true\0x", 11), "", "", "", "").error().kind,
              ErrorKind::kInvalidArgument);
    // A request without a command key gets no reply; the connection is then done.
    EXPECT_EQ(client.Call({{"pid", 1}}).error().kind, ErrorKind::kTimeout);
    EXPECT_EQ(client.Name(1).error().kind, ErrorKind::kTimeout);
  }
  EXPECT_EQ(Client::Connect("/tmp/privhelper-nosuch/none.sock").error().kind, ErrorKind::kCannotConnect);

  // This daemon admits privhelperctl only.
  DaemonProcess other(PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET);
  ASSERT_TRUE(other.Start() && other.WaitUp()) << other.Log();
  Result<Client> refused = Client::Connect(other.socket_path());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ScanAll().error().kind, ErrorKind::kRefused);
  EXPECT_FALSE(refused->answered());
}

TEST_F(ClientLibraryTest, ADaemonGoneAfterAnsweringIsADisconnection) {
  Client client = Connect();
  ASSERT_TRUE(client.Name(1));
  ASSERT_EQ(::kill(daemon_.pid(), SIGKILL), 0);
  ASSERT_TRUE(daemon_.WaitExit(10s));
  EXPECT_EQ(client.Name(1).error().kind, ErrorKind::kDisconnected);
  EXPECT_EQ(client.Scan({1, 1}).error().kind, ErrorKind::kDisconnected);
}

TEST_F(ClientLibraryTest, QuitEndsTheDaemon) {
  Client client = Connect();
  EXPECT_TRUE(client.Quit());
  EXPECT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
}

struct ExampleLine {
  pid_t pid = 0;
  long rss_kib = 0;
  std::string threads, name;
};

std::vector<ExampleLine> ParseExample(const std::string& out) {
  std::vector<ExampleLine> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    ExampleLine l;
    fields >> l.pid >> l.rss_kib >> l.threads >> l.name;
    lines.push_back(l);
  }
  return lines;
}

// The example's lines: largest first, each as ps sees the process. The largest are
// often compilers whose memory grows by the millisecond: sizes are compared loosely,
// enough to catch a wrong unit, and a process whose size ps sees moving is left out.
void ExpectExampleMatchesPs(const std::string& out) {
  const std::vector<ExampleLine> lines = ParseExample(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(out);
    if (i > 0) EXPECT_LE(lines[i].rss_kib, lines[i - 1].rss_kib);
    const std::string rss = Ps("rss", lines[i].pid);
    if (rss.empty()) continue;  // ended since
    const auto near = [&](const std::string& seen) {
      return std::abs(static_cast<double>(lines[i].rss_kib) - std::stod(seen)) <= std::stod(seen) / 4 + 4096;
    };
    // Off by more than the margin: only a size that ps sees moving may be.
    std::string later = rss;
    const bool explained = PollUntil([&] {
      later = Ps("rss", lines[i].pid);
      return later.empty() || near(later) || std::abs(std::stod(later) - std::stod(rss)) > 1024;
    }, 2s);
    EXPECT_TRUE(explained) << "example " << lines[i].rss_kib << " KiB, ps " << later << " KiB";
    // ps shows a name's controls as '?', the example escapes them: only plain names
    // compare, of processes still there.
    const std::string comm = Ps("comm", lines[i].pid);
    if (!comm.empty() && comm.find_first_of("? \\") == std::string::npos) EXPECT_EQ(lines[i].name, comm.substr(0, 15));
  }
}

// Every line the example prints is one process's, whatever its name and arguments.
void ExpectOneLinePerProcess(const std::string& out) {
  EXPECT_EQ(out.find_first_of("\x1b\r\a\x7f"), std::string::npos) << "a control reached the terminal";
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    long pid = 0, rss = 0, threads = 0;
    EXPECT_TRUE(fields >> pid >> rss >> threads && pid > 0 && rss >= 0 && threads >= 0) << "not a process line: " << line;
  }
}

TEST(ClientExampleTest, PrintsTheLargestProcessesAsPsSeesThem) {
  DaemonProcess daemon(PRIVHELPER_EXAMPLE_TEST_DAEMON, PRIVHELPER_EXAMPLE_TEST_SOCKET);
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  int status = -1;
  const std::string out =
      CommandOutput(std::string(PRIVHELPER_EXAMPLE) + " --socket " + daemon.socket_path() + " 5", &status);
  ASSERT_EQ(status, 0) << out << daemon.Log();
  ExpectExampleMatchesPs(out);

  // Every process, one of them named and called to forge lines and move the cursor.
  const NamedWaiter hostile("\x1b[2K\r\n\a\xff!x", {"\x1b[1A\x1b[2Khid", "x\n1 2 3 forged", "bad\xff\xc3("});
  const std::string all =
      CommandOutput(std::string(PRIVHELPER_EXAMPLE) + " --socket " + daemon.socket_path() + " 100000", &status);
  ASSERT_EQ(status, 0) << all;
  ExpectOneLinePerProcess(all);
  const std::string shown = std::to_string(hostile.pid()) + " ";
  const std::size_t at = all.find("\n" + shown);
  ASSERT_NE(at, std::string::npos) << all;
  const std::string line = all.substr(at + 1, all.find('\n', at + 1) - at - 1);
  const std::vector<ExampleLine> parsed = ParseExample(line);
  ASSERT_EQ(parsed.size(), 1u);
  const double waiting = std::stod(Ps("rss", hostile.pid()));  // a waiting shell holds still
  EXPECT_NEAR(static_cast<double>(parsed[0].rss_kib), waiting, waiting / 8 + 256);
  EXPECT_NE(line.find(" \\e[2K\\r\\n\\a\\xff!x /bin/sh -c "), std::string::npos) << line;
  EXPECT_NE(line.find(" \\e[1A\\e[2Khid x\\n1 2 3 forged bad\\xff\\xc3("), std::string::npos) << line;

  // Refused by a daemon whose requirement names another program: its own status.
  DaemonProcess other(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
  ASSERT_TRUE(other.Start() && other.WaitUp()) << other.Log();
  const std::string refused =
      CommandOutput(std::string(PRIVHELPER_EXAMPLE) + " --socket " + other.socket_path() + " 2>&1", &status);
  EXPECT_EQ(status, 4) << refused;
  EXPECT_NE(refused.find("refused: "), std::string::npos) << refused;
}

// As a developer would: install the library, build the example against it with
// find_package and with pkg-config, run both. A sanitizer build's library needs the
// same flags.
TEST(ClientExampleTest, BuildsAgainstTheInstalledLibrary) {
  char dir[] = "/tmp/privhelper-install-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string root = dir;
  int status = -1;
  const std::string install = CommandOutput("cmake --install '" PRIVHELPER_BUILD_DIR "' --component dev --prefix '" +
                                                root + "/usr' 2>&1", &status);
  ASSERT_EQ(status, 0) << install;
  // The development package's own docs: the guide and the example.
  for (const char* doc : {"client.md", "examples/largest_processes.cpp", "examples/CMakeLists.txt"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root + "/usr/share/doc/libprivhelper-dev/" + doc)) << doc;
  }
  const std::string cmake_build =
      CommandOutput("cmake -S '" PRIVHELPER_SOURCE_DIR "/examples' -B '" + root + "/build' -G Ninja "
                    "-DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS='" PRIVHELPER_CXX_FLAGS "' "
                    "-DCMAKE_PREFIX_PATH='" + root + "/usr' 2>&1 && "
                    "cmake --build '" + root + "/build' 2>&1", &status);
  ASSERT_EQ(status, 0) << cmake_build;
  const std::string pc_build = CommandOutput(
      "PKG_CONFIG_PATH=$(dirname $(find '" + root + "/usr' -name privhelper.pc)) && export PKG_CONFIG_PATH && "
      // No -std= of ours: g++ 12 defaults to C++17, and privhelper.pc must say what it needs.
      "g++ " PRIVHELPER_CXX_FLAGS " -o '" + root + "/pc_example' '" PRIVHELPER_SOURCE_DIR "/examples/largest_processes.cpp' "
      "$(pkg-config --define-variable=prefix='" + root + "/usr' --cflags --libs privhelper) 2>&1", &status);
  ASSERT_EQ(status, 0) << pc_build;

  // This daemon admits any client run as root.
  DaemonProcess daemon(PRIVHELPER_PY_TEST_DAEMON, PRIVHELPER_PY_TEST_SOCKET);
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  for (const std::string& program : {root + "/build/largest_processes", root + "/pc_example"}) {
    SCOPED_TRACE(program);
    const std::string out = CommandOutput(program + " --socket " + daemon.socket_path() + " 5", &status);
    ASSERT_EQ(status, 0) << out;
    ExpectExampleMatchesPs(out);
  }
  std::filesystem::remove_all(root);
}

// The module's tests need a daemon that admits them and one that refuses them.
class PythonModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log();
    ASSERT_TRUE(refusing_.Start() && refusing_.WaitUp()) << refusing_.Log();
  }
  // The environment that tells the module's tests where the two daemons listen.
  std::string Sockets() const {
    return "PRIVHELPER_TEST_SOCKET='" + daemon_.socket_path() + "' PRIVHELPER_REFUSING_SOCKET='" +
           refusing_.socket_path() + "' ";
  }

  DaemonProcess daemon_{PRIVHELPER_PY_TEST_DAEMON, PRIVHELPER_PY_TEST_SOCKET};
  DaemonProcess refusing_{PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET};
};

TEST_F(PythonModuleTest, ItsTestsPassAgainstTheDaemon) {
  int status = -1;
  const std::string out = CommandOutput(
      "cd '" PRIVHELPER_SOURCE_DIR "/tests/python' && PYTHONDONTWRITEBYTECODE=1 PYTHONPATH='" PRIVHELPER_PYTHON_DIR "' " +
      Sockets() + "/usr/bin/python3 -m unittest -v test_privhelper 2>&1", &status);
  EXPECT_EQ(status, 0) << out << daemon_.Log();
  // Every test ran: none was skipped for want of a daemon.
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  EXPECT_NE(out.find("\nOK"), std::string::npos) << out;
}

// The module as a user installs it: the wheel built from python/ offline, installed into
// a venv, its tests run there against the daemons (tests/python/wheel_test.sh).
TEST_F(PythonModuleTest, TheWheelInAVenvPassesItsTestsAgainstTheDaemon) {
  int status = -1;
  const std::string out = CommandOutput(
      Sockets() + "bash '" PRIVHELPER_SOURCE_DIR "/tests/python/wheel_test.sh' " + std::string(PRIVHELPER_VERSION) +
      " 2>&1", &status);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out << daemon_.Log();
  EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
  EXPECT_EQ(testing::CountOccurrences(out, "\nOK\n"), 2) << out;
}

}  // namespace
}  // namespace privhelper::e2e
