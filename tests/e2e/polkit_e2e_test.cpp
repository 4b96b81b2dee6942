// A client file's "polkit" clause against a real polkitd on a private system bus that
// the test starts (DBUS_SYSTEM_BUS_ADDRESS), with a rules file that grants uid 0 and
// refuses every other; then polkitd absent, and polkitd stopped (it owns the name and
// never answers). polkitd reads its actions and rules from fixed directories: the test
// installs its files there and removes them, and its processes, even when it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <privhelper/client.h>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "privhelper_settings.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
constexpr const char* kActionsDir = "/usr/share/polkit-1/actions";
const std::string kActionsFile = std::string(kActionsDir) + "/org.privhelper.e2e-test.policy";
const std::string kRulesFile = "/etc/polkit-1/rules.d/00-privhelper-e2e-test.rules";

// A child that dies with the test process, killed and reaped at the end.
pid_t Spawn(const std::vector<std::string>& args) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class PolkitE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::access(kPolkitd, X_OK) != 0) GTEST_SKIP() << kPolkitd << " is not installed (Debian: polkitd)";
    char path[] = "/run/privhelper-polkit-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(path), nullptr);
    dir_ = path;
    ::chmod(dir_.c_str(), 0755);
    // The build tree may sit where another user cannot reach it (a clone in /root):
    // the client runs from a copy in this root-owned 0755 directory.
    ctl_ = dir_ + "/privhelperctl";
    std::filesystem::copy_file(PRIVHELPER_CTL, ctl_);
    ::chmod(ctl_.c_str(), 0755);
    std::filesystem::create_directory(dir_ + "/vendor");
    std::filesystem::create_directory(dir_ + "/admin");
    Write(dir_ + "/vendor/desktop.conf", "[Client]\nRequire = polkit\nCommands = read\n");
    const std::string bus = dir_ + "/system_bus_socket";
    Write(dir_ + "/bus.conf",
          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig><type>system</type><listen>unix:path=" + bus + "</listen>"
          "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
          "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
    address_ = "unix:path=" + bus;
    bus_ = Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + dir_ + "/bus.conf"});
    ASSERT_TRUE(PollUntil([&] { return ::access(bus.c_str(), F_OK) == 0; }, 10s));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // The project's actions, unless a package installed them already.
    if (::access((std::string(kActionsDir) + "/org.privhelper.policy").c_str(), F_OK) != 0) {
      std::filesystem::copy_file(PRIVHELPER_POLKIT_ACTIONS, kActionsFile,
                                 std::filesystem::copy_options::overwrite_existing);
      installed_actions_ = true;
    }
    Write(kRulesFile,
          "polkit.addRule(function(action, subject) {\n"
          "  if (action.id.indexOf(\"org.privhelper.\") != 0) return;\n"
          "  return subject.user == \"root\" ? polkit.Result.YES : polkit.Result.NO;\n"
          "});\n");
  }

  void TearDown() override {
    Stop(polkitd_);
    daemon_.reset();
    Stop(bus_);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (installed_actions_) ::unlink(kActionsFile.c_str());
    ::unlink(kRulesFile.c_str());
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
  }

  void StartPolkitd() {
    polkitd_ = Spawn({kPolkitd, "--no-debug"});
    // One process that blocks until the name has its owner (Debian: libglib2.0-bin).
    const auto run = testing::RunProgram({"/usr/bin/gdbus", "wait", "--address", address_, "--timeout", "20",
                                          "org.freedesktop.PolicyKit1"});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  void StartDaemon() {
    daemon_ = std::make_unique<DaemonProcess>(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
    daemon_->SetArguments({"--vendor-clients=" + dir_ + "/vendor", "--admin-clients=" + dir_ + "/admin",
                           "--polkit-timeout-ms=1500"});
    ASSERT_TRUE(daemon_->Start());
    ASSERT_TRUE(daemon_->WaitUp()) << daemon_->Log();
  }

  std::size_t LogCount(const std::string& text) {
    const std::string log = daemon_->Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // privhelperctl run as `uid` (and its group), its exit status.
  int CtlAs(uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), {ctl_, "--socket", std::string(settings::SocketPath)});
    return testing::RunProgram(args, uid).status;
  }

  std::string dir_;
  std::string ctl_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t polkitd_ = -1;
  bool installed_actions_ = false;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(PolkitE2eTest, RulesGrantOneUidAndRefuseAnother) {
  StartPolkitd();
  StartDaemon();
  EXPECT_EQ(CtlAs(0, {"name", "1"}), 0) << daemon_->Log();
  // Granted read through polkit, nothing else: kill is denied.
  EXPECT_EQ(CtlAs(0, {"kill", "1", "0"}), 7) << daemon_->Log();
  EXPECT_EQ(CtlAs(65534, {"name", "1"}), 4) << daemon_->Log();
  EXPECT_GE(LogCount("org.privhelper.read not authorized"), 1u) << daemon_->Log();
}

TEST_F(PolkitE2eTest, NoPolkitdRefusesPolkitClientsOnly) {
  StartDaemon();
  EXPECT_EQ(CtlAs(0, {"name", "1"}), 4) << daemon_->Log();
  EXPECT_EQ(CtlAs(0, {"name", "1"}), 4);
  EXPECT_EQ(LogCount("polkit: polkitd unavailable"), 1u) << daemon_->Log();
  // The built-in client is untouched.
  auto client = privhelper::Client::Connect(std::string(settings::SocketPath));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Name(1).ok());
}

TEST_F(PolkitE2eTest, StoppedPolkitdIsARefusalWithinTheBound) {
  StartPolkitd();
  ASSERT_EQ(::kill(polkitd_, SIGSTOP), 0);
  StartDaemon();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CtlAs(0, {"name", "1"}), 4) << daemon_->Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(CtlAs(0, {"name", "1"}), 4);
  EXPECT_EQ(LogCount("polkit: polkitd did not answer in time:"), 1u) << daemon_->Log();
  // Meanwhile the built-in client is served: the question waits on the peer's thread.
  auto client = privhelper::Client::Connect(std::string(settings::SocketPath));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Name(1).ok());
}

}  // namespace
}  // namespace privhelper::e2e
