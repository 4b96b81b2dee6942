// The daemon's polkit client against a private bus (a dbus-daemon the test starts) on
// which the test itself answers as polkit, holding its answers until told: askers of
// one question share one call, each call lets the bus start its service, a question
// nobody answers ends at the bound, and a name without owner or service file is no
// polkitd at all.
#include "platform/linux/polkit_authority.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/polling.h"

namespace privhelper::linux_platform {
namespace {

using namespace std::chrono_literals;
using testing::PollUntil;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";

// A private bus, its address in DBUS_SYSTEM_BUS_ADDRESS while it lives.
class PrivateBus {
 public:
  // Every failure leaves address_ empty, which is how up() reports it; a test must check that
  // before it uses the bus.
  PrivateBus() {
    char path[] = "/tmp/privhelper-polkit-bus-XXXXXX";
    if (::mkdtemp(path) == nullptr) return;
    dir_ = path;
    socket_ = dir_ + "/bus";
    // The temporary stream closes at the end of this statement, so the configuration is written
    // out before the daemon is forked to read it.
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path=" << socket_ << "</listen>"
           "<auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
    // Empties the stdio buffers so the forked child holds no copy of pending output.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const std::string config = "--config-file=" + dir_ + "/bus.conf";
      ::execl(kDbusDaemon, kDbusDaemon, "--nofork", "--nopidfile", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The daemon creates the socket file itself, so its appearance shows that it got as far as
    // binding. Only then is the address published.
    if (PollUntil([&] { return ::access(socket_.c_str(), F_OK) == 0; }, 10s)) {
      address_ = "unix:path=" + socket_;
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    }
  }
  ~PrivateBus() {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // pid_ is still -1 if the directory or the fork failed, and kill with -1 would signal every
    // process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool up() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::string dir_, socket_, address_;
  pid_t pid_ = -1;
};

// Owns org.freedesktop.PolicyKit1 on the bus and records each CheckAuthorization; its
// answers wait until Release (an action in `never` is never answered).
class FakePolkit {
 public:
  // Any failed step returns with ready_ false and no thread started; the destructor copes with
  // that through joinable().
  explicit FakePolkit(const std::string& address, std::vector<std::string> never = {}) : never_(std::move(never)) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Makes sd_bus_start say Hello to the daemon, without which the connection could not own a
    // name.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, "org.freedesktop.PolicyKit1", 0) < 0 ||
        sd_bus_add_object(bus_, nullptr, "/org/freedesktop/PolicyKit1/Authority", &FakePolkit::OnCall, this) < 0) {
      return;
    }
    ready_ = true;
    // Started last: from here on only this thread uses bus_, until the destructor has joined it.
    // An sd_bus connection must not be used from two threads at once.
    thread_ = std::thread([this] { Loop(); });
  }
  // The thread is joined first, so held_ and bus_ can then be used without the lock. This also
  // drops the messages that were never answered.
  ~FakePolkit() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (sd_bus_message* m : held_) sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // Only sets a flag; the replies are sent by Loop on its own thread. The flag is never cleared,
  // so calls that arrive later are answered without another Release.
  void Release() { release_ = true; }
  struct Call {
    std::string action;
    std::uint32_t pid;
    bool auto_start;
  };
  // Returns a copy, because the bus thread may append while the caller looks at the result.
  std::vector<Call> calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }

 private:
  // Runs on the Loop thread, inside sd_bus_process. It reads the subject structure (a kind and a
  // dictionary) and then the action, records both and sends no reply. Returning 1 marks the
  // message as handled, 0 leaves it to other handlers.
  static int OnCall(sd_bus_message* m, void* self, sd_bus_error*) {
    auto& fake = *static_cast<FakePolkit*>(self);
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization")) return 0;
    const char* kind = nullptr;
    const char* action = nullptr;
    std::uint32_t pid = 0;
    sd_bus_message_enter_container(m, 'r', "sa{sv}");
    sd_bus_message_read(m, "s", &kind);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      if (std::string_view(key) == "pid") {
        sd_bus_message_read(m, "v", "u", &pid);
      } else {
        // A container can be left only when read to its end, so the values of other keys must be
        // skipped.
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    sd_bus_message_read(m, "s", &action);
    std::lock_guard hold(fake.lock_);
    fake.calls_.push_back({action, pid, sd_bus_message_get_auto_start(m) > 0});
    // sd-bus drops its own reference after the callback; this one keeps the message alive for a
    // later reply.
    fake.held_.push_back(sd_bus_message_ref(m));
    return 1;
  }

  void Loop() {
    while (!stop_) {
      // OnCall takes lock_ in here, so the lock must not be held around this call: the mutex is
      // not recursive.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      if (release_) {
        std::lock_guard hold(lock_);
        for (auto it = held_.begin(); it != held_.end();) {
          const char* action = nullptr;
          // OnCall has already read past the action, and a message in never_ comes by on every
          // turn, so reading restarts at the beginning and steps over the subject.
          sd_bus_message_rewind(*it, 1);
          sd_bus_message_skip(*it, "(sa{sv})");
          sd_bus_message_read(*it, "s", &action);
          if (std::find(never_.begin(), never_.end(), action) != never_.end()) {
            ++it;
            continue;
          }
          // Authorized, no challenge, and a details dictionary of zero entries.
          sd_bus_reply_method_return(*it, "(bba{ss})", 1, 0, 0);
          sd_bus_message_unref(*it);
          it = held_.erase(it);
        }
      }
      // Setting stop_ or release_ does not wake the bus, so the wait is capped at 20 ms (20000
      // microseconds) to look at them again.
      sd_bus_wait(bus_, 20000);
    }
  }

  sd_bus* bus_ = nullptr;
  std::vector<std::string> never_;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<Call> calls_;             // guarded by lock_
  std::vector<sd_bus_message*> held_;  // guarded by lock_
};

TEST(PolkitAuthorityTest, AskersOfOneQuestionShareOneCall) {
  if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "no dbus-daemon (Debian: dbus-daemon)";
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  FakePolkit polkit(bus.address());
  ASSERT_TRUE(polkit.ready());
  PolkitAuthority authority(10s);
  const PolkitSubject subject{4242, 99, 1000};
  // If an assertion returns early, destroying these futures waits for the askers. They are
  // declared after authority, so it outlives them.
  std::vector<std::future<PolkitAnswer>> same;
  for (int i = 0; i < 3; ++i) {
    same.push_back(std::async(std::launch::async, [&] { return authority.Check(subject, "org.privhelper.read"); }));
  }
  auto other = std::async(std::launch::async, [&] { return authority.Check(subject, "org.privhelper.control"); });
  // Three askers of read and one of control make 4 waiting but only 2 calls. Releasing before all
  // four wait could answer read early, and a late asker would then send a call of its own.
  ASSERT_TRUE(PollUntil([&] { return authority.Waiting() == 4 && polkit.calls().size() == 2; }, 10s))
      << authority.Waiting() << " waiting, " << polkit.calls().size() << " calls";
  polkit.Release();
  for (auto& answer : same) EXPECT_EQ(answer.get(), PolkitAnswer::kAuthorized);
  EXPECT_EQ(other.get(), PolkitAnswer::kAuthorized);
  EXPECT_EQ(authority.CallsSent(), 2u);
  const auto calls = polkit.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_TRUE(call.auto_start) << call.action << ": the bus may start polkitd";
    EXPECT_EQ(call.pid, 4242u);
  }
  // Once answered the question is no longer in flight: asking again is a new call.
  EXPECT_EQ(authority.Check(subject, "org.privhelper.read"), PolkitAnswer::kAuthorized);
  // The two shared calls plus this new one.
  EXPECT_EQ(polkit.calls().size(), 3u);
}

// One authority goes through all three outcomes in turn, so the name gains its owner while the
// object is already in use. The short bound keeps the unanswered question to about 300 ms.
TEST(PolkitAuthorityTest, NoAnswerEndsAtTheBoundAndNoOwnerIsNoPolkitd) {
  if (::access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "no dbus-daemon (Debian: dbus-daemon)";
  PrivateBus bus;
  ASSERT_TRUE(bus.up());
  PolkitAuthority authority(300ms);
  std::string detail;
  // Nobody owns the name and the bus has no service file for it.
  EXPECT_EQ(authority.Check({1, 2, 3}, "org.privhelper.read", &detail), PolkitAnswer::kUnavailable) << detail;
  {
    FakePolkit polkit(bus.address(), {"org.privhelper.control"});
    ASSERT_TRUE(polkit.ready());
    // Released before anything is asked, so the missing answer to control comes from the never
    // list and not from the hold.
    polkit.Release();
    EXPECT_EQ(authority.Check({1, 2, 3}, "org.privhelper.control", &detail), PolkitAnswer::kNoAnswer) << detail;
    // The same connection serves the next question.
    EXPECT_EQ(authority.Check({1, 2, 3}, "org.privhelper.read", &detail), PolkitAnswer::kAuthorized) << detail;
  }
}

}  // namespace
}  // namespace privhelper::linux_platform
