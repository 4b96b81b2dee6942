#include "platform/linux/peer_admission.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/fake_peer_calls.h"
#include "fakes/fake_system_log.h"
#include "platform/linux/messaging_linux.h"

#include "platform/linux/sys.h"

namespace privhelper::admission {
namespace {

using namespace std::string_literals;
using Kind = Clause::Kind;

// A requirement text judged as the daemon judges it; one that does not parse refuses.
bool PeerSatisfiesRequirement(int socket_fd, std::string_view requirement,
                              PidfdSource source = PidfdSource::kAuto,
                              PeerCalls& calls = KernelPeerCalls()) {
  static DigestCache digests;
  const auto clauses = ParseRequirement(requirement);
  return clauses && PeerSatisfies(socket_fd, *clauses, digests, source, calls);
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- Real peers --------------------------------------------------------------------------


std::string SelfExePath() {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return "";
  std::string path = resolved;
  ::free(resolved);
  return path;
}

// Worked out by another program so a wrong digest in the code under test shows.
std::string DigestOf(const std::string& path) {
  std::string quoted = "'" + Replace(path, "'", "'\\''") + "'";
  FILE* pipe = ::popen(("sha256sum " + quoted).c_str(), "re");
  if (pipe == nullptr) return "";
  std::array<char, 65> hex{};
  const std::size_t got = std::fread(hex.data(), 1, 64, pipe);
  char rest[256];
  while (std::fread(rest, 1, sizeof(rest), pipe) > 0) {
  }
  if (::pclose(pipe) != 0 || got != 64) return "";
  return std::string(hex.data(), 64);
}

const std::string& SelfDigest() {
  static const std::string digest = DigestOf(SelfExePath());
  return digest;
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string Flipped(std::string hex) {
  hex[0] = hex[0] == '0' ? '1' : '0';
  return hex;
}

// Fills in {uid}, {gid}, {other_uid}, {exe} and {sha} (our own facts).
std::string Expand(std::string text) {
  text = Replace(text, "{uid}", std::to_string(::geteuid()));
  text = Replace(text, "{gid}", std::to_string(::getegid()));
  text = Replace(text, "{other_uid}", std::to_string(::geteuid() + 1));
  text = Replace(text, "{exe}", SelfExePath());
  text = Replace(text, "{SHA}", Upper(SelfDigest()));
  text = Replace(text, "{bad_sha}", Flipped(SelfDigest()));
  return Replace(text, "{sha}", SelfDigest());
}

int CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

struct SelfCase {
  const char* requirement;
  bool admitted;
};

// The peer of a socketpair is this very process.
const SelfCase kSelfCases[] = {
    {"uid {uid}", true},
    {"gid {gid}", true},
    {"uid {uid} and gid {gid}", true},
    {R"(exe "{exe}")", true},
    {R"(sha256 "{sha}")", true},
    {R"(sha256 "{SHA}")", true},
    {R"(uid {uid} and exe "{exe}")", true},
    {R"(uid {uid} and gid {gid} and exe "{exe}" and sha256 "{sha}")", true},
    {"uid {other_uid}", false},
    {R"(exe "/bin/true")", false},
    {R"(sha256 "{bad_sha}")", false},
    {R"(uid {other_uid} and exe "{exe}")", false},
    {R"(uid {uid} and exe "/bin/true")", false},
    {R"(uid {uid} and exe "{exe}" and sha256 "{bad_sha}")", false},
    {R"(uid {uid} and exe "{exe}" and)", false},
    {"", false},
};

class PeerAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(SelfExePath().empty());
    ASSERT_EQ(SelfDigest().size(), 64u);
  }
};

// Both ways of pinning the peer process: the kernel's pidfd of the socket, and the
// fallback for kernels before 6.5, forced.
const struct {
  const char* name;
  PidfdSource source;
} kSources[] = {{"SO_PEERPIDFD", PidfdSource::kAuto}, {"fallback", PidfdSource::kPeercredFallback}};

TEST_F(PeerAdmissionTest, PeerInThisProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    for (const SelfCase& c : kSelfCases) {
      const std::string requirement = Expand(c.requirement);
      SCOPED_TRACE(requirement);
      EXPECT_EQ(PeerSatisfiesRequirement(a.get(), requirement, source.source), c.admitted);
    }
  }
}

// An exe path names the file stat() finds at it when the peer is judged: links are
// followed, and a path that leads nowhere admits nobody.
TEST_F(PeerAdmissionTest, ExePathIsTheFileItsLinksLeadTo) {
  char name[] = "/tmp/peer-admission-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  struct RemoveOnExit {
    std::string dir;
    ~RemoveOnExit() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } scratch{name};
  const std::string link = scratch.dir + "/link";
  const std::string dangling = scratch.dir + "/dangling";
  ASSERT_EQ(::symlink(SelfExePath().c_str(), link.c_str()), 0);
  ASSERT_EQ(::symlink((scratch.dir + "/missing").c_str(), dangling.c_str()), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    EXPECT_TRUE(PeerSatisfiesRequirement(a.get(), "exe \"" + link + "\"", source.source));
    EXPECT_FALSE(PeerSatisfiesRequirement(a.get(), "exe \"" + dangling + "\"", source.source));
    EXPECT_FALSE(
        PeerSatisfiesRequirement(a.get(), "exe \"" + scratch.dir + "/missing\"", source.source));
    EXPECT_FALSE(PeerSatisfiesRequirement(a.get(), "exe \"" + scratch.dir + "\"", source.source));
  }
}

TEST_F(PeerAdmissionTest, DescriptorsThatHaveNoPeerAreRefused) {
  const std::string requirement = Expand("uid {uid}");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(unconnected.get(), 0);
  // A connected TCP pair over loopback: a peer, but not one the kernel vouches for.
  UniqueFd tcp_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(tcp_listener.get(), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(tcp_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(tcp_listener.get(), 1), 0);
  ASSERT_EQ(::getsockname(tcp_listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  UniqueFd tcp_client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(tcp_client.get(), 0);
  ASSERT_EQ(::connect(tcp_client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  UniqueFd tcp_server(::accept4(tcp_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(tcp_server.get(), 0);
  UniqueFd closed(::dup(pipe_fds[0]));
  const int closed_number = closed.get();
  closed.reset();

  const struct {
    const char* what;
    int fd;
  } cases[] = {
      {"pipe read end", pipe_read.get()},
      {"pipe write end", pipe_write.get()},
      {"regular file", file.get()},
      {"unconnected unix socket", unconnected.get()},
      {"tcp socket", tcp_server.get()},
      {"closed descriptor", closed_number},
      {"negative descriptor", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PeerSatisfiesRequirement(c.fd, requirement));
  }
}

// A listening socket in the abstract namespace, so a peer with any ids may connect
// and nothing is left on disk.
class Listener {
 public:
  Listener() {
    static int serial = 0;
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    name_ = "privhelper-admission-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    const std::string& name = name_;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address_), length_) != 0 ||
        ::listen(fd_.get(), 1) != 0) {
      fd_.reset();
    }
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  const sockaddr_un& address() const { return address_; }
  socklen_t length() const { return length_; }

 private:
  UniqueFd fd_;
  std::string name_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// A forked peer that takes the given ids, connects, and lives until the connection
// is shut down from our side. With `extra_descriptors` it first opens that many other
// descriptors, so its end of the connection is the last of its table. Reaped on
// destruction at the latest.
class ChildPeer {
 public:
  ChildPeer(const Listener& listener, std::optional<std::uint32_t> ids,
            std::vector<gid_t> groups = {}, int extra_descriptors = 0) {
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(alive[0]);
      // Room up to the hard limit, which only CAP_SYS_RESOURCE could raise.
      rlimit room{};
      if (extra_descriptors > 0 && (::getrlimit(RLIMIT_NOFILE, &room) != 0 ||
                                    (room.rlim_cur = room.rlim_max, ::setrlimit(RLIMIT_NOFILE, &room)) != 0)) {
        ::_exit(13);
      }
      // Made first, so the connection comes last in the descriptor table.
      const int filler = extra_descriptors > 0 ? ::open("/dev/null", O_RDONLY) : -1;
      for (int i = 1; i < extra_descriptors; ++i) {
        if (::dup(filler) < 0) ::_exit(14);
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(10);
      if (ids && (::setgroups(groups.size(), groups.data()) != 0 ||
                  ::setresgid(*ids, *ids, *ids) != 0 || ::setresuid(*ids, *ids, *ids) != 0)) {
        ::_exit(11);
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address()),
                    listener.length()) != 0) {
        ::_exit(12);
      }
      char byte = 'r';
      if (extra_descriptors > 0 && ::write(fd, &byte, 1) != 1) ::_exit(15);
      while (privhelper::RetryEintr([&] { return ::read(fd, &byte, 1); }) > 0) {
      }
      ::_exit(0);
    }
    ::close(alive[1]);
    UniqueFd alive_read(alive[0]);
    if (pid_ < 0) return;
    // The pipe closes if the child dies before connecting, so this cannot hang.
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {alive_read.get(), POLLIN, 0}};
    (void)privhelper::RetryEintr([&] { return ::poll(fds, 2, -1); });
    if (fds[0].revents & POLLIN) connection_.reset(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    // The byte that says the child is ready; its end closes if it dies first.
    char ready = 0;
    if (extra_descriptors > 0 && connection_ &&
        (!privhelper::WaitFor(connection_.get(), POLLIN,
                                  std::chrono::steady_clock::now() + std::chrono::seconds(60)) ||
         ::read(connection_.get(), &ready, 1) != 1 || ready != 'r')) {
      connection_.reset();
    }
  }

  ~ChildPeer() {
    connection_.reset();
    Reap();
  }

  pid_t pid() const { return pid_; }
  int connection() const { return connection_.get(); }

  // Lets the child run to its end while we keep our end of the connection.
  void LetExit() { ::shutdown(connection_.get(), SHUT_WR); }

  // Waits for the child to exit but leaves it unreaped.
  bool WaitUnreaped() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0;
  }

  // The child's exit status, or -1.
  int Reap() {
    if (pid_ <= 0) return -1;
    int status = 0;
    const pid_t got = privhelper::RetryEintr([&] { return ::waitpid(pid_, &status, 0); });
    pid_ = -1;
    return got > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd connection_;
};

TEST_F(PeerAdmissionTest, PeerThatDroppedToAnotherUserIsJudgedByItsIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's ids";
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  ChildPeer child(listener, 65534, {5001, 5002});
  ASSERT_GE(child.connection(), 0);
  const SelfCase cases[] = {
      {"uid 0", false},
      {"gid 0", false},
      {"uid 65534", true},
      {"gid 65534", true},
      // The groups the kernel recorded at connect time, and the effective gid.
      {"group 5001", true},
      {"group 5002", true},
      {"group 65534", true},
      {"group 5003", false},
      {"group 0", false},
      {"gid 5001", false},
      {"uid 65534 and group 5002", true},
      {"uid 65534 and gid 0", false},
      // Same program as ours, read through the child's own /proc entry.
      {R"(uid 65534 and gid 65534 and exe "{exe}" and sha256 "{sha}")", true},
      {R"(uid 65534 and exe "/bin/true")", false},
      {R"(uid 0 and exe "{exe}")", false},
  };
  for (const auto& source : kSources) {
    SCOPED_TRACE(source.name);
    for (const SelfCase& c : cases) {
      const std::string requirement = Expand(c.requirement);
      SCOPED_TRACE(requirement);
      EXPECT_EQ(PeerSatisfiesRequirement(child.connection(), requirement, source.source), c.admitted);
    }
  }
  child.LetExit();
  EXPECT_EQ(child.Reap(), 0);
}

// The ids are the kernel's record of the connect, good after the peer is gone; what
// needs the process (its executable) is refused once the process has exited.
TEST_F(PeerAdmissionTest, PeerThatHasExitedIsJudgedByItsIdsAndRefusedByItsExecutable) {
  const char* const admitted_while_alive[] = {
      "uid {uid}",
      R"(exe "{exe}")",
      R"(sha256 "{sha}")",
      R"(uid {uid} and exe "{exe}" and sha256 "{sha}")",
  };
  const std::vector<const char*> needing_process(std::begin(admitted_while_alive) + 1,
                                                 std::end(admitted_while_alive));
  const struct {
    const char* state;
    PidfdSource source;
    bool reap;
  } cases[] = {
      // Exited but not yet reaped: no executable left to read, and (for the fallback)
      // no descriptor that holds the connection.
      {"zombie", PidfdSource::kAuto, false},
      {"zombie, fallback", PidfdSource::kPeercredFallback, false},
      {"reaped", PidfdSource::kAuto, true},
      {"reaped, fallback", PidfdSource::kPeercredFallback, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Listener listener;
    ASSERT_GE(listener.fd(), 0);
    ChildPeer child(listener, std::nullopt);
    ASSERT_GE(child.connection(), 0);
    for (const char* requirement : admitted_while_alive) {
      EXPECT_TRUE(PeerSatisfiesRequirement(child.connection(), Expand(requirement), c.source))
          << "alive: " << requirement;
    }
    child.LetExit();
    if (c.reap) {
      ASSERT_EQ(child.Reap(), 0);
    } else {
      ASSERT_TRUE(child.WaitUnreaped());
    }
    EXPECT_TRUE(PeerSatisfiesRequirement(child.connection(), Expand("uid {uid}"), c.source));
    EXPECT_FALSE(PeerSatisfiesRequirement(child.connection(), Expand("uid {other_uid}"), c.source));
    for (const char* requirement : needing_process) {
      EXPECT_FALSE(PeerSatisfiesRequirement(child.connection(), Expand(requirement), c.source))
          << "exited: " << requirement;
    }
  }
}

// The fallback pins the process by the pid the kernel recorded at connect time; it
// accepts that process only while it holds the other end of this very connection,
// which a process that has since taken the pid would not.
TEST_F(PeerAdmissionTest, FallbackRefusesAProcessThatNoLongerHoldsTheConnection) {
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  int courier[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, courier), 0);
  UniqueFd parent_side(courier[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Connect, hand the connection to the parent, close it here, and stay alive until
    // the parent closes the courier.
    ::close(courier[0]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address()), listener.length()) != 0) {
      ::_exit(10);
    }
    char byte = 'x';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    if (::sendmsg(courier[1], &msg, 0) != 1) ::_exit(11);
    ::close(fd);
    if (::write(courier[1], "c", 1) != 1) ::_exit(12);  // closed here
    while (privhelper::RetryEintr([&] { return ::read(courier[1], &byte, 1); }) > 0) {
    }
    ::_exit(0);
  }
  ::close(courier[1]);
  ASSERT_GT(pid, 0);
  UniqueFd accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.get(), 0);
  char byte = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ASSERT_EQ(::recvmsg(parent_side.get(), &msg, MSG_CMSG_CLOEXEC), 1);
  int passed = -1;
  std::memcpy(&passed, CMSG_DATA(CMSG_FIRSTHDR(&msg)), sizeof(int));
  UniqueFd client_end(passed);
  ASSERT_EQ(::read(parent_side.get(), &byte, 1), 1);
  ASSERT_EQ(byte, 'c');

  // The executable clause makes the process be pinned.
  const std::string requirement = Expand(R"(uid {uid} and exe "{exe}")");
  // The kernel's own pidfd names the process that connected, still alive.
  EXPECT_TRUE(PeerSatisfiesRequirement(accepted.get(), requirement, PidfdSource::kAuto));
  // The pid alone does not: that process no longer holds the connection.
  EXPECT_FALSE(PeerSatisfiesRequirement(accepted.get(), requirement, PidfdSource::kPeercredFallback));
  parent_side.reset();
  int status = 0;
  ASSERT_EQ(privhelper::RetryEintr([&] { return ::waitpid(pid, &status, 0); }), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PeerAdmissionTest, ChecksLeaveNoDescriptorOpen) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  ChildPeer gone(listener, std::nullopt);
  ASSERT_GE(gone.connection(), 0);
  gone.LetExit();
  ASSERT_EQ(gone.Reap(), 0);
  std::vector<std::string> requirements;
  for (const SelfCase& c : kSelfCases) requirements.push_back(Expand(c.requirement));

  const int before = CountOpenDescriptors();
  ASSERT_GT(before, 0);
  int admitted = 0;
  for (int round = 0; round < 5; ++round) {
    for (const std::string& requirement : requirements) {
      admitted += PeerSatisfiesRequirement(a.get(), requirement) ? 1 : 0;
      admitted += PeerSatisfiesRequirement(pipe_read.get(), requirement) ? 1 : 0;
      admitted += PeerSatisfiesRequirement(gone.connection(), requirement) ? 1 : 0;
    }
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
  // Both the admitting and the refusing paths were taken. The peer that is gone is
  // still judged by the ids the kernel recorded when it connected.
  int expected = 0;
  for (const SelfCase& c : kSelfCases) {
    const bool ids_only = std::string_view(c.requirement).find('"') == std::string_view::npos;
    expected += c.admitted ? (ids_only ? 10 : 5) : 0;
  }
  EXPECT_EQ(admitted, expected);
}

// ---- Kernel edge cases and the fallback, forced through the calls' seam ---------------

// A pidfd of a child that has exited and been reaped: its fdinfo says "Pid: -1".
UniqueFd ReapedPidfd() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return UniqueFd();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  int status = 0;
  (void)privhelper::RetryEintr([&] { return ::waitpid(pid, &status, 0); });
  return pidfd;
}

std::string FdinfoOf(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What this kernel cannot show: older and patched kernels, security modules, races
// with the peer's exit. Each is refused cleanly, or takes the fallback when the kernel
// lacks SO_PEERPIDFD. The peer of the socketpair is this very process.
TEST_F(PeerAdmissionTest, KernelEdgeCasesRefuseOrTakeTheFallback) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  const UniqueFd reaped = ReapedPidfd();
  ASSERT_TRUE(reaped);
  ASSERT_NE(FdinfoOf(reaped.get()).find("Pid:\t-1\n"), std::string::npos) << FdinfoOf(reaped.get());
  // Another live process: our parent.
  const UniqueFd other_pidfd(static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0)));
  ASSERT_TRUE(other_pidfd);

  const std::uint32_t supplementary = ::getegid() + 4242;
  const std::string process = Expand(R"(uid {uid} and exe "{exe}")");
  const std::string by_group = "group " + std::to_string(supplementary);
  using Calls = testing::FakePeerCalls;
  const struct {
    const char* name;
    std::function<void(Calls&)> inject;
    std::string requirement;
    bool admitted;
    int peerpidfd_calls;
    int pidfd_opens;
    int descriptor_scans;
  } cases[] = {
      {"as this kernel answers", [](Calls&) {}, process, true, 1, 0, 0},
      {"SO_PEERPIDFD of a peer already reaped (Pid: -1)",
       [&](Calls& c) { c.substitute_peer_pidfd = reaped.get(); }, process, false, 1, 0, 0},
      {"SO_PEERPIDFD of another process",
       [&](Calls& c) { c.substitute_peer_pidfd = other_pidfd.get(); }, process, false, 1, 0, 0},
      {"SO_PEERPIDFD fails with ESRCH", [](Calls& c) { c.peer_pidfd_error = ESRCH; }, process,
       false, 1, 0, 0},
      {"SO_PEERPIDFD fails with EACCES from a security module",
       [](Calls& c) { c.peer_pidfd_error = EACCES; }, process, false, 1, 0, 0},
      {"SO_PEERPIDFD unknown (ENOPROTOOPT): the fallback",
       [](Calls& c) { c.peer_pidfd_error = ENOPROTOOPT; }, process, true, 1, 1, 1},
      {"fallback, pidfd_open fails with ESRCH",
       [](Calls& c) {
         c.peer_pidfd_error = ENOPROTOOPT;
         c.open_pidfd_error = ESRCH;
       },
       process, false, 1, 1, 0},
      {"fallback, pidfd_open fails with EMFILE",
       [](Calls& c) {
         c.peer_pidfd_error = ENOPROTOOPT;
         c.open_pidfd_error = EMFILE;
       },
       process, false, 1, 1, 0},
      {"fallback, no socket diagnostics",
       [](Calls& c) {
         c.peer_pidfd_error = ENOPROTOOPT;
         c.peer_socket_inode_error = EPROTONOSUPPORT;
       },
       process, false, 1, 1, 0},
      {"the pinned process is gone when signalled (ESRCH)",
       [](Calls& c) { c.signal_pidfd_error = ESRCH; }, process, false, 1, 0, 0},
      {"ids alone: no pidfd is asked for, so its failure does not matter",
       [](Calls& c) { c.peer_pidfd_error = ESRCH; }, Expand("uid {uid}"), true, 0, 0, 0},
      {"SO_PEERCRED fails", [](Calls& c) { c.peer_ids_error = EINVAL; }, Expand("uid {uid}"),
       false, 0, 0, 0},
      {"SO_PEERGROUPS names the supplementary group",
       [&](Calls& c) { c.substitute_groups = std::vector<std::uint32_t>{supplementary}; }, by_group,
       true, 0, 0, 0},
      {"SO_PEERGROUPS fails: a supplementary group is unknown",
       [](Calls& c) { c.peer_groups_error = ENOPROTOOPT; }, by_group, false, 0, 0, 0},
      {"SO_PEERGROUPS fails: the effective gid needs no groups",
       [](Calls& c) { c.peer_groups_error = ENOPROTOOPT; }, Expand("group {gid}"), true, 0, 0, 0},
  };
  const int before = CountOpenDescriptors();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    c.inject(calls);
    EXPECT_EQ(PeerSatisfiesRequirement(a.get(), c.requirement, PidfdSource::kAuto, calls), c.admitted);
    EXPECT_EQ(calls.count("PeerPidfd"), c.peerpidfd_calls);
    EXPECT_EQ(calls.count("OpenPidfd"), c.pidfd_opens);
    EXPECT_EQ(calls.count("ProcessHoldsSocket"), c.descriptor_scans);
  }
  EXPECT_EQ(CountOpenDescriptors(), before);
}

// On a kernel without SO_PEERPIDFD, a peer its ids refuse is refused before its
// process is pinned: its descriptor table, however large, is never read. When the
// ids hold, the scan reads at most its bound: a socket past it is refused.
TEST_F(PeerAdmissionTest, FallbackDecidesTheIdsBeforeReadingTheDescriptorTable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's ids";
  // 20,000 descriptors, or as many as the hard limit leaves room for.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int kDescriptors = static_cast<int>(std::min<rlim_t>(20000, limit.rlim_max - 16));
  RecordProperty("descriptors", kDescriptors);
  constexpr std::uint32_t kUnprivileged = 65534;
  Listener listener;
  ASSERT_GE(listener.fd(), 0);
  ChildPeer peer(listener, kUnprivileged, {}, kDescriptors);
  ASSERT_GE(peer.connection(), 0);
  // Counted by another program.
  const std::string count = testing::CommandOutput("ls /proc/" + std::to_string(peer.pid()) + "/fd | wc -l");
  ASSERT_GE(std::atoi(count.c_str()), kDescriptors) << count;

  testing::FakePeerCalls refused;
  refused.peer_pidfd_error = ENOPROTOOPT;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PeerSatisfiesRequirement(peer.connection(), Expand(R"(uid 0 and exe "{exe}")"),
                                        PidfdSource::kAuto, refused));
  RecordProperty("refusal_microseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count()));
  EXPECT_EQ(refused.count("PeerIds"), 1);
  EXPECT_EQ(refused.count("OpenPidfd"), 0);
  EXPECT_EQ(refused.count("OpenProcessDirectory"), 0);
  EXPECT_EQ(refused.count("ProcessHoldsSocket"), 0);

  // Its ids hold; where its socket lies past what the scan reads (the usual case: the
  // hard limit allows more than the bound), it is refused after one bounded scan, so
  // the table it chose cannot hold a pending slot.
  const bool past_bound = kDescriptors > LinuxPeerCalls::kMaxDescriptorsScanned;
  testing::FakePeerCalls scanned;
  scanned.peer_pidfd_error = ENOPROTOOPT;
  const auto scan_start = std::chrono::steady_clock::now();
  EXPECT_EQ(!past_bound, PeerSatisfiesRequirement(
      peer.connection(), Expand("uid " + std::to_string(kUnprivileged) + R"( and exe "{exe}")"),
      PidfdSource::kAuto, scanned));
  RecordProperty("refusal_with_scan_microseconds",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - scan_start)
                                      .count()));
  EXPECT_EQ(scanned.count("ProcessHoldsSocket"), 1);
}

// The admission code reads the kernel's errno after a failed service (ENOPROTOOPT takes
// the fallback, anything else refuses), so each failure must leave the errno the kernel
// gave, whatever was cleaned up after it.
TEST(LinuxPeerCallsTest, FailuresLeaveTheKernelsErrno) {
  LinuxPeerCalls calls;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(unconnected.get(), 0);
  UniqueFd closed(::dup(pipe_fds[0]));
  const int closed_number = closed.get();
  closed.reset();
  const int pipe_fd = pipe_read.get();
  const int file_fd = file.get();
  const int unconnected_fd = unconnected.get();

  const struct {
    const char* what;
    std::function<bool()> fails;
    int error;
  } cases[] = {
      {"SocketDomain of a pipe", [&] { return calls.SocketDomain(pipe_fd) == -1; }, ENOTSOCK},
      {"SocketDomain of a closed descriptor",
       [&] { return calls.SocketDomain(closed_number) == -1; }, EBADF},
      {"PeerIds of a pipe", [&] { return !calls.PeerIds(pipe_fd); }, ENOTSOCK},
      {"PeerGroups of a closed descriptor",
       [&] { return !calls.PeerGroups(closed_number); }, EBADF},
      {"PeerPidfd of a pipe", [&] { return !calls.PeerPidfd(pipe_fd); }, ENOTSOCK},
      {"OpenPidfd of pid 0", [&] { return !calls.OpenPidfd(0); }, EINVAL},
      {"PidfdPid of a regular file", [&] { return !calls.PidfdPid(file_fd); }, EINVAL},
      {"PidfdPid of a closed descriptor", [&] { return !calls.PidfdPid(closed_number); }, ENOENT},
      {"SignalPidfd on a regular file", [&] { return calls.SignalPidfd(file_fd, 0) == -1; }, EBADF},
      {"OpenProcessDirectory of pid 0", [&] { return !calls.OpenProcessDirectory(0); }, ENOENT},
      {"PeerSocketInode of a pipe", [&] { return !calls.PeerSocketInode(pipe_fd); }, ENOTSOCK},
      {"PeerSocketInode of an unconnected socket",
       [&] { return !calls.PeerSocketInode(unconnected_fd); }, ENOTCONN},
      {"ProcessHoldsSocket in a regular file",
       [&] { return calls.ProcessHoldsSocket(file_fd, 1) == -1; }, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
}

// What the services answer for a connection within this process, against the
// kernel's own answers to other calls.
TEST(LinuxPeerCallsTest, AnswersForAConnectionInThisProcess) {
  LinuxPeerCalls calls;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  struct stat other_end {};
  ASSERT_EQ(::fstat(b.get(), &other_end), 0);
  UniqueFd own_proc(::open(("/proc/" + std::to_string(::getpid())).c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(own_proc.get(), 0);

  EXPECT_EQ(calls.SocketDomain(a.get()), AF_UNIX);
  const auto ids = calls.PeerIds(a.get());
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->pid, ::getpid());
  EXPECT_EQ(ids->uid, ::geteuid());
  EXPECT_EQ(ids->gid, ::getegid());
  const auto inode = calls.PeerSocketInode(a.get());
  ASSERT_TRUE(inode);
  EXPECT_EQ(*inode, static_cast<std::uint64_t>(other_end.st_ino));
  EXPECT_EQ(calls.ProcessHoldsSocket(own_proc.get(), *inode), 1);
  b.reset();
  EXPECT_EQ(calls.ProcessHoldsSocket(own_proc.get(), *inode), 0);

  const UniqueFd pidfd = calls.OpenPidfd(::getpid());
  ASSERT_GE(pidfd.get(), 0);
  EXPECT_EQ(calls.PidfdPid(pidfd.get()), ::getpid());
  EXPECT_EQ(calls.SignalPidfd(pidfd.get(), 0), 0);
}

// The peer chooses how many descriptors it holds: a socket behind more than the scan's
// bound is not looked for, and the answer is a refusal (-1, E2BIG), not a long walk.
TEST(LinuxPeerCallsTest, TheDescriptorScanIsBounded) {
  const testing::ChildOutcome outcome = testing::RunInChild([] {
    const rlimit raised{20000, 20000};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(2);
    LinuxPeerCalls calls;
    UniqueFd own_proc(::open(("/proc/" + std::to_string(::getpid())).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int early[2];
    if (!own_proc || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, early) != 0) ::_exit(3);
    std::vector<UniqueFd> filler;
    for (int i = 0; i < LinuxPeerCalls::kMaxDescriptorsScanned + 100; ++i) {
      filler.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!filler.back()) ::_exit(4);
    }
    int late[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, late) != 0) ::_exit(5);
    const auto early_inode = calls.PeerSocketInode(early[0]);
    const auto late_inode = calls.PeerSocketInode(late[0]);
    if (!early_inode || !late_inode) ::_exit(6);
    if (calls.ProcessHoldsSocket(own_proc.get(), *early_inode) != 1) ::_exit(7);
    errno = 0;
    if (calls.ProcessHoldsSocket(own_proc.get(), *late_inode) != -1 || errno != E2BIG) ::_exit(8);
    ::_exit(0);
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

// ---- The set-group-id deployment ---------------------------------------------------

constexpr gid_t kClientGroup = 64123;  // a group nobody else here is in
constexpr uid_t kNobody = 65534;

// Copies of the probe program in a private directory anyone may enter: one installed
// set-group-id to kClientGroup, one the same but without the bit.
class InstalledProbes {
 public:
  InstalledProbes() {
    char name[] = "/tmp/privhelper-probe-XXXXXX";
    if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0) return;
    dir_ = name;
    for (const auto& [file, mode] : {std::pair{"setgid-probe", 02755}, std::pair{"plain-probe", 0755}}) {
      const std::string path = dir_ + "/" + file;
      std::error_code error;
      if (!std::filesystem::copy_file(PRIVHELPER_CONNECT_PROBE, path, error) ||
          ::chown(path.c_str(), 0, kClientGroup) != 0 || ::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
        return;
      }
    }
    ready_ = true;
  }
  ~InstalledProbes() {
    if (dir_.empty()) return;
    ::unlink(setgid().c_str());
    ::unlink(plain().c_str());
    ::rmdir(dir_.c_str());
  }
  bool ready() const { return ready_; }
  std::string setgid() const { return dir_ + "/setgid-probe"; }
  std::string plain() const { return dir_ + "/plain-probe"; }

 private:
  std::string dir_;
  bool ready_ = false;
};

// Runs `program` as an unprivileged user with no groups; with `connect_first` the
// process connects before it execs the program, which then holds that connection.
class ProbePeer {
 public:
  ProbePeer(const Listener& listener, const std::string& program, bool connect_first) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(20);
      }
      if (connect_first) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited across exec
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address()),
                                listener.length()) != 0) {
          ::_exit(21);
        }
        const std::string number = std::to_string(fd);
        ::execl(program.c_str(), program.c_str(), "hold", number.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execl(program.c_str(), program.c_str(), "connect", listener.name().c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(22);
    }
    if (pid_ < 0) return;
    pollfd entry{listener.fd(), POLLIN, 0};
    if (privhelper::RetryEintr([&] { return ::poll(&entry, 1, 10000); }) == 1) {
      connection_.reset(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  }
  ~ProbePeer() {
    connection_.reset();  // the probe ends with its connection
    if (pid_ > 0) (void)privhelper::RetryEintr([&] { return ::waitpid(pid_, nullptr, 0); });
  }
  int connection() const { return connection_.get(); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  UniqueFd connection_;
};

// Waits until the process runs `program` (an exec that follows a connect may still
// be on its way).
bool Runs(pid_t pid, const std::string& program) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 5000; ++i) {
    std::error_code error;
    if (std::filesystem::read_symlink(link, error) == program) return true;
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 2);
  }
  return false;
}

TEST_F(PeerAdmissionTest, SetGroupIdClientIsTheBoundaryAnUnprivilegedUserCannotCross) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the probe and change ids";
  InstalledProbes probes;
  ASSERT_TRUE(probes.ready());
  const std::string gid = std::to_string(kClientGroup);
  const std::string deployed = "gid " + gid + " and exe \"" + probes.setgid() + "\"";
  const struct {
    const char* name;
    std::string program;
    bool connect_first;
    std::string requirement;
    bool admitted;
  } cases[] = {
      {"the set-group-id client", probes.setgid(), false, deployed, true},
      {"the set-group-id client, by its group", probes.setgid(), false, "group " + gid, true},
      {"the same program without the bit", probes.plain(), false,
       "gid " + gid + " and exe \"" + probes.plain() + "\"", false},
      {"connect, then exec the set-group-id client", probes.setgid(), true, deployed, false},
      // Why the program alone is no boundary: that process runs it now.
      {"connect, then exec, judged by the program alone", probes.setgid(), true,
       "exe \"" + probes.setgid() + "\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& source : kSources) {
      SCOPED_TRACE(source.name);
      Listener listener;
      ASSERT_GE(listener.fd(), 0);
      ProbePeer peer(listener, c.program, c.connect_first);
      ASSERT_GE(peer.connection(), 0);
      ASSERT_TRUE(Runs(peer.pid(), c.program));
      EXPECT_EQ(PeerSatisfiesRequirement(peer.connection(), c.requirement, source.source), c.admitted);
    }
  }
}

// ---- Digests -------------------------------------------------------------------------

TEST(DigestCacheTest, HashesAFileAgainOnlyWhenItsIdentityChanges) {
  char name[] = "/tmp/privhelper-digest-XXXXXX";
  const int raw = ::mkstemp(name);
  ASSERT_GE(raw, 0);
  UniqueFd file(raw);
  const std::string path = name;
  const std::string link = path + ".link";
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  ASSERT_TRUE(privhelper::WriteAll(file.get(), "one", 3));
  int computed = 0;
  DigestCache cache([&](int, DigestCache::Deadline) -> std::optional<std::string> {
    return std::to_string(++computed);
  });

  const struct {
    const char* step;
    std::function<bool()> change;
    int computed;
  } steps[] = {
      {"first sight", [] { return true; }, 1},
      {"same file again", [] { return true; }, 1},
      {"content changed", [&] { return ::pwrite(file.get(), "two", 3, 0) == 3; }, 2},
      {"grown", [&] { return ::pwrite(file.get(), "!", 1, 3) == 1; }, 3},
      {"times set back, change time moves",
       [&] {
         struct stat st {};
         timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
         return ::fstat(file.get(), &st) == 0 && ::futimens(file.get(), times) == 0;
       },
       4},
      {"touched", [&] { return ::futimens(file.get(), nullptr) == 0; }, 5},
      {"touched file again", [] { return true; }, 5},
      {"a hard link is the same file", [] { return true; }, 5},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    ASSERT_TRUE(step.change());
    const bool via_link = std::string(step.step).find("link") != std::string::npos;
    UniqueFd reader(::open(via_link ? link.c_str() : path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    auto digest = cache.DigestOf(reader.get());
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(computed, step.computed);
    EXPECT_EQ(*digest, std::to_string(step.computed));
  }
  ::unlink(link.c_str());
  ::unlink(path.c_str());
}

// Bytes this thread has read through read-like calls so far; reading them costs less
// than kCountersRead.
constexpr std::uint64_t kCountersRead = 4096;
std::uint64_t BytesReadByThisThread() {
  std::ifstream io("/proc/thread-self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "rchar:") return value;
  }
  return 0;
}

// The digest's bounds with the real hasher: a file past the size is refused before any
// byte is read (a sparse 8 GiB copy of a program costs nothing), one past the time is
// given up; within both the digest is sha256sum's, and asking again reads nothing.
TEST(DigestCacheTest, ABoundedDigestAndACacheHitThatReadsNothing) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("privhelper-digest-bounds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string program = (dir / "program").string();
  const std::string sparse = (dir / "sparse").string();
  std::filesystem::copy_file(SelfExePath(), program);
  std::filesystem::copy_file(SelfExePath(), sparse);
  ASSERT_EQ(::truncate(sparse.c_str(), std::int64_t{8} << 30), 0);
  const std::uint64_t program_size = std::filesystem::file_size(program);
  ASSERT_GT(program_size, 64u * 1024) << "larger than one read, so the time bound is met mid-file";

  struct Case {
    const char* name;
    std::string path;
    DigestCache::Bounds bounds;
    bool digested;
    std::uint64_t most_read;  // by the first digest, besides the counters' own read
  };
  const Case cases[] = {
      {"within the bounds", program, {}, true, program_size + 64 * 1024},
      {"over the size", sparse, {}, false, 0},
      {"over the time", program, {.max_time = std::chrono::milliseconds(0)}, false, 64 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestCache cache({}, c.bounds);
    UniqueFd file(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    const std::uint64_t before = BytesReadByThisThread();
    const auto digest = cache.DigestOf(file.get());
    EXPECT_LE(BytesReadByThisThread() - before, c.most_read + kCountersRead);
    ASSERT_EQ(digest.has_value(), c.digested);
    if (!digest) continue;
    EXPECT_EQ(*digest, DigestOf(c.path));
    const std::uint64_t again = BytesReadByThisThread();
    EXPECT_EQ(cache.DigestOf(file.get()), digest);
    EXPECT_LE(BytesReadByThisThread() - again, kCountersRead) << "a cache hit reads nothing of the file";
  }
  std::filesystem::remove_all(dir);
}

// What a digest taken at exit sees once exit-time handlers have run: a peer thread
// still checking while the daemon exits is in the same place. It shows something only
// in a process where the library was not set up before (ctest runs each test alone).
TEST(DigestExitTest, TheDaemonsDigestsOutliveExitHandlers) {
  const auto outcome = testing::RunInChild([] {
    // Registered before the service sets the library up, so it runs after any exit
    // handler the library would register.
    std::atexit([] {
      UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
      DigestCache fresh;
      const auto digest = fresh.DigestOf(self.get());
      const char* line = digest && *digest == SelfDigest() ? "digest at exit\n" : "no digest at exit\n";
      (void)!::write(STDERR_FILENO, line, std::strlen(line));
    });
    testing::FakeLog log;
    linux_platform::LinuxMessagingService service("/nonexistent", "uid 0", log, {4, 4});
    // A check on a peer's thread, as the daemon makes them.
    std::thread([] {
      UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
      DigestCache cache;
      (void)cache.DigestOf(self.get());
    }).join();
    std::exit(0);
  });
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stderr_text, "digest at exit\n");
}

}  // namespace
}  // namespace privhelper::admission
