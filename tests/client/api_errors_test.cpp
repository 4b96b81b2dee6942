// The public client's errors against a scripted daemon: what each failure reply becomes
// once the library has asked the kernel whether the process exists, and the arguments
// it refuses before anything is sent.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <privhelper/client.h>

#include "fakes/child_process.h"
#include "transport/frame_io.h"
#include "transport/socket.h"

namespace privhelper {
namespace {

using privhelper::UniqueFd;

// A daemon on a socket of its own that answers each request with `answer(request)`,
// one client at a time, and counts the requests it read. With `answers` set, it ends
// each connection once it has answered that many (0: at once, reading nothing).
class ScriptedDaemon {
 public:
  // After `answers` replies the connection ends; `cut`: within the next reply's first bytes.
  explicit ScriptedDaemon(std::function<Dictionary(const Dictionary&)> answer,
                          std::optional<int> answers = std::nullopt, bool cut = false)
      : answer_(std::move(answer)), answers_(answers), cut_(cut) {
    char dir[] = "/tmp/privhelper-api-XXXXXX";
    EXPECT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/daemon.sock";
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDaemon() {
    ::shutdown(listener_.get(), SHUT_RDWR);  // wakes accept
    thread_.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  int requests() const { return requests_.load(); }

 private:
  void Serve() {
    for (;;) {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) return;
      int answered = 0;
      wire::Frame frame;
      while ((!answers_ || answered < *answers_) &&
             wire::ReadFrame(peer.get(), frame) == wire::ReadStatus::kFrame) {
        ++requests_;
        if (frame.id == 0) continue;
        wire::Frame reply;
        reply.reply_to = frame.id;
        reply.body = answer_(frame.body);
        if (!wire::WriteFrame(peer.get(), reply)) break;
        ++answered;
      }
      if (cut_ && wire::ReadFrame(peer.get(), frame) == wire::ReadStatus::kFrame) {
        const std::uint8_t begun[] = {0, 0, 0, 100, 0x93};
        (void)::send(peer.get(), begun, sizeof begun, MSG_NOSIGNAL);
      }
    }
  }

  std::function<Dictionary(const Dictionary&)> answer_;
  std::optional<int> answers_;
  bool cut_;
  std::string dir_, path_;
  UniqueFd listener_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A socket that another user listens on (bound and listened to after it took that
// user's ids, so the kernel records that user), until the object goes.
class ForeignListener {
 public:
  explicit ForeignListener(uid_t uid) {
    char dir[] = "/tmp/privhelper-foreign-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    ::chmod(dir, 0777);
    path_ = dir_ + "/daemon.sock";
    listener_.emplace([&](const std::function<void()>& ready) {
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
      ready();
    });
  }
  ~ForeignListener() {
    listener_.reset();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool listening() const { return listener_ && listener_->ready(); }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  std::optional<testing::ReadyChild> listener_;
};

// Before anything is sent the client checks who listens: another user's socket at the
// daemon's path is refused, unless the caller names that user or asks for no check.
TEST(ClientServerCheckTest, OnlyTheExpectedUsersSocketIsTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  ForeignListener foreign(65534);
  ASSERT_TRUE(foreign.listening());
  struct Case {
    const char* name;
    std::optional<std::uint32_t> server_uid;
    std::optional<ErrorKind> kind;
  };
  for (const Case& c : std::vector<Case>{{"the default: root", 0, ErrorKind::kUntrustedServer},
                                         {"that user named", 65534, std::nullopt},
                                         {"no check", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    options.socket_path = foreign.path();
    options.server_uid = c.server_uid;
    Result<Client> client = Client::Connect(options);
    EXPECT_EQ(client ? std::nullopt : std::optional<ErrorKind>(client.error().kind), c.kind);
  }
  ScriptedDaemon ours([](const Dictionary&) { return Dictionary{}; });
  EXPECT_TRUE(Client::Connect(ours.path())) << "root's own socket passes the default check";
}

// A pid that no process has: past the kernel's limit.
std::int32_t UnusedPid() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  std::int32_t max = 0;
  in >> max;
  return max + 1;
}

// The kind of a result's error; nothing when it succeeded.
template <typename T>
std::optional<ErrorKind> KindOf(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error().kind;
}

Dictionary Tagged(const char* key) {
  return {{std::string("reply_") + key, std::string("reply_") + key}, {"result", 0}};
}

// The daemon's failure replies cannot tell a process that is gone from one the daemon
// may not touch: the library asks the kernel, and names each kind.
TEST(ClientApiErrorsTest, FailureRepliesAreNamedByWhetherTheProcessExists) {
  const std::int32_t gone = UnusedPid();
  const std::int32_t here = static_cast<std::int32_t>(::getpid());
  const Dictionary no_files{{"reply_pidfiles", "reply_pidfiles"}, {"result", 1}, {"pidfds", Array{}},
                            {"pidfiles", Array{}}};
  struct Case {
    const char* name;
    Dictionary reply;  // the daemon's answer
    std::function<std::optional<ErrorKind>(Client&)> call;
    std::optional<ErrorKind> expected;  // nothing: success
  };
  const Case cases[] = {
      {"kill, gone", {{"kill", -1}}, [&](Client& c) { return KindOf(c.Kill(gone, 15)); }, ErrorKind::kNoSuchProcess},
      {"kill, here", {{"kill", -1}}, [&](Client& c) { return KindOf(c.Kill(here, 0)); }, ErrorKind::kNotPermitted},
      {"kill, sent", {{"kill", 0}}, [&](Client& c) { return KindOf(c.Kill(here, 0)); }, std::nullopt},
      {"setpriority, gone", {{"setpriority", "FAIL"}}, [&](Client& c) { return KindOf(c.SetPriority(gone, 5)); },
       ErrorKind::kNoSuchProcess},
      {"setpriority, here", {{"setpriority", "FAIL"}}, [&](Client& c) { return KindOf(c.SetPriority(here, 5)); },
       ErrorKind::kNotPermitted},
      {"setpriority, the daemon itself", {{"setpriority", "FAIL"}},
       [&](Client& c) { return KindOf(c.SetPriority(0, -5)); }, ErrorKind::kNotPermitted},
      {"pidinfo, gone", Tagged("pidinfo"), [&](Client& c) { return KindOf(c.PidInfo(gone)); }, ErrorKind::kNoSuchProcess},
      {"pidinfo, here", Tagged("pidinfo"), [&](Client& c) { return KindOf(c.PidInfo(here)); }, ErrorKind::kFailed},
      {"regioninfo, gone", Tagged("regioninfo"), [&](Client& c) { return KindOf(c.Region(gone)); },
       ErrorKind::kNoSuchProcess},
      {"arguments, here", Tagged("arguments"), [&](Client& c) { return KindOf(c.Arguments(here)); }, ErrorKind::kFailed},
      {"pidname, gone", {{"reply_pidname", ""}}, [&](Client& c) { return KindOf(c.Name(gone)); }, ErrorKind::kNoSuchProcess},
      {"pidname, here", {{"reply_pidname", ""}}, [&](Client& c) { return KindOf(c.Name(here)); }, ErrorKind::kFailed},
      {"pidfiles empty, gone", no_files, [&](Client& c) { return KindOf(c.OpenFiles(gone)); }, ErrorKind::kNoSuchProcess},
      {"pidfiles empty, here", no_files, [&](Client& c) { return KindOf(c.OpenFiles(here)); }, std::nullopt},
      {"pidfiles failed, gone", Tagged("pidfiles"), [&](Client& c) { return KindOf(c.OpenFiles(gone)); },
       ErrorKind::kNoSuchProcess},
      {"applyboot, run", {{"applyboot", "OK"}}, [&](Client& c) { return KindOf(c.ApplyBoot("/s", "", "", "", "")); },
       std::nullopt},
      {"applyboot, no tool run left", {{"applyboot", "FAIL"}},
       [&](Client& c) { return KindOf(c.ApplyBoot("/s", "", "", "", "")); }, ErrorKind::kFailed},
      {"deletehelper, no tool run left", {{"reply", "Legacy helper not removed: too many tool runs"}},
       [&](Client& c) { return KindOf(c.DeleteHelper()); }, ErrorKind::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon([&](const Dictionary&) { return c.reply; });
    Result<Client> client = Client::Connect(daemon.path());
    ASSERT_TRUE(client);
    EXPECT_EQ(c.call(*client), c.expected);
  }
}

// Out-of-range values are refused before sending: the daemon would cut a pid to its low
// 32 bits and the kernel would clamp a nice value without a word.
TEST(ClientApiErrorsTest, ArgumentsOutOfRangeAreRefusedBeforeSending) {
  struct Case {
    const char* name;
    std::function<std::optional<ErrorKind>(Client&)> call;
  };
  const Case cases[] = {
      {"nice 20", [](Client& c) { return KindOf(c.SetPriority(1, 20)); }},
      {"nice -21", [](Client& c) { return KindOf(c.SetPriority(1, -21)); }},
      {"renice a negative pid", [](Client& c) { return KindOf(c.SetPriority(-1, 0)); }},
      {"signal pid 0", [](Client& c) { return KindOf(c.Kill(0, 15)); }},
      {"signal a negative pid", [](Client& c) { return KindOf(c.Kill(-1, 15)); }},
      {"signal -1", [](Client& c) { return KindOf(c.Kill(1, -1)); }},
      {"signal past SIGRTMAX", [](Client& c) { return KindOf(c.Kill(1, SIGRTMAX + 1)); }},
      {"pidinfo of a negative pid", [](Client& c) { return KindOf(c.PidInfo(-1)); }},
      {"name of a negative pid", [](Client& c) { return KindOf(c.Name(-2)); }},
      {"files of a negative pid", [](Client& c) { return KindOf(c.OpenFiles(-3)); }},
  };
  ScriptedDaemon daemon([](const Dictionary&) { return Dictionary{{"reply_pidname", "init"}}; });
  Result<Client> client = Client::Connect(daemon.path());
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*client), ErrorKind::kInvalidArgument);
  }
  // One request that is sent, answered: the only one the daemon read.
  EXPECT_TRUE(client->Name(1));
  EXPECT_EQ(daemon.requests(), 1);
  EXPECT_STREQ(ErrorKindName(ErrorKind::kNoSuchProcess), "no such process");
  EXPECT_STREQ(ErrorKindName(ErrorKind::kNotPermitted), "not permitted");
}

// A connection closed before any reply is all a refused client sees; which rule refused
// it, only the daemon knows. After a reply, the daemon ended the connection.
TEST(ClientApiErrorsTest, AClosedConnectionIsNamedByWhetherAReplyCame) {
  struct Case {
    const char* name;
    int answers;  // before the daemon ends the connection
    std::function<Result<void>(Client&)> call;
    ErrorKind expected;
    std::vector<std::string> words;  // in the message
    bool cut = false;                // the daemon ends it within a reply
  };
  const auto names = [](Client& c) -> Result<void> {
    for (;;) {
      Result<std::string> name = c.Name(1);
      if (!name) return name.error();
    }
  };
  const auto quits = [](Client& c) { return c.Quit(); };
  const Case cases[] = {
      {"before any reply", 0, names, ErrorKind::kRefused,
       {"closed the connection without answering: it refused this client", "journalctl -t privhelperd",
        "privhelper-clients(5)"}},
      {"after a reply", 1, names, ErrorKind::kDisconnected,
       {"privhelperd ended the connection", "journalctl -t privhelperd -t privhelperd-audit"}},
      {"within the first reply", 0, names, ErrorKind::kDisconnected,
       {"privhelperd ended the connection", "journalctl -t privhelperd -t privhelperd-audit"}, true},
      {"quit before any reply", 0, quits, ErrorKind::kRefused, {"it refused this client"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon([](const Dictionary&) { return Dictionary{{"reply_pidname", "init"}}; }, c.answers,
                          c.cut);
    Result<Client> client = Client::Connect(daemon.path());
    ASSERT_TRUE(client);
    const Result<void> done = c.call(*client);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.expected);
    for (const std::string& word : c.words) EXPECT_NE(done.error().message.find(word), std::string::npos) << done.error().message;
    EXPECT_EQ(done.error().message.find("requirement"), std::string::npos) << done.error().message;
  }
}

// "quit" is in every grant: a client granted nothing else quits all the same, and a
// request the daemon would not read is refused here, not blamed on admission there.
TEST(ClientApiErrorsTest, QuitNeedsNoOtherGrantAndOversizedRequestsStayHere) {
  {
    ScriptedDaemon daemon([](const Dictionary& request) {
      return Dictionary{{"denied", request.items().front().first}};
    });
    Result<Client> client = Client::Connect(daemon.path());
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->Quit());
    EXPECT_EQ(daemon.requests(), 2);  // the probe and "quit"
  }
  ScriptedDaemon daemon([](const Dictionary&) { return Dictionary{{"reply_pidname", "init"}}; });
  Result<Client> client = Client::Connect(daemon.path());
  ASSERT_TRUE(client);
  const std::string long_argument(wire::kRequestLimits.max_body, 'x');
  EXPECT_EQ(KindOf(client->ApplyBoot("/s", long_argument, "", "", "")), ErrorKind::kInvalidArgument);
  // Nothing left, and the connection still serves.
  EXPECT_TRUE(client->Name(1));
  EXPECT_EQ(daemon.requests(), 1);
}

}  // namespace
}  // namespace privhelper
