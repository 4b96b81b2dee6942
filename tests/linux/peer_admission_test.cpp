#include "platform/linux/peer_admission.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/sys.h"

namespace privhelper::admission {
namespace {

using namespace std::string_literals;
using Kind = Clause::Kind;

Clause Uid(std::uint32_t id) { return {Kind::kUid, id, ""}; }
Clause Gid(std::uint32_t id) { return {Kind::kGid, id, ""}; }
Clause Group(std::uint32_t id) { return {Kind::kGroup, id, ""}; }
Clause Exe(std::string path) { return {Kind::kExe, 0, std::move(path)}; }
Clause Sha(std::string hex) { return {Kind::kSha256, 0, std::move(hex)}; }

const std::string kHexLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kHexMixed = "0123456789ABCDEF0123456789abcdef0123456789AbCdEf0123456789abcdef";
const std::string kOtherHex(64, 'e');

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- Parsing ---------------------------------------------------------------------------

TEST(ParseRequirement, AcceptsWellFormedTexts) {
  struct Case {
    std::string text;
    std::vector<Clause> clauses;
  };
  const Case cases[] = {
      {"uid 0", {Uid(0)}},
      {"gid 4294967294", {Gid(4294967294u)}},
      {"uid 65534", {Uid(65534)}},
      {R"(exe "/usr/bin/privhelperctl")", {Exe("/usr/bin/privhelperctl")}},
      {R"(exe "/opt/a and b/c d")", {Exe("/opt/a and b/c d")}},
      {R"(exe "/")", {Exe("/")}},
      {"sha256 \"" + kHexLower + "\"", {Sha(kHexLower)}},
      {"sha256 \"" + kHexMixed + "\"", {Sha(kHexLower)}},
      {R"(uid 0 and exe "/usr/bin/x")", {Uid(0), Exe("/usr/bin/x")}},
      {"uid 0 and gid 5 and exe \"/x\" and sha256 \"" + kHexLower + "\"",
       {Uid(0), Gid(5), Exe("/x"), Sha(kHexLower)}},
      {"sha256 \"" + kHexLower + "\" and uid 7", {Sha(kHexLower), Uid(7)}},
      {"uid 0 and uid 1", {Uid(0), Uid(1)}},
      {"group 4294967294", {Group(4294967294u)}},
      {R"(group 7 and exe "/x")", {Group(7), Exe("/x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRequirement(c.text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.clauses);
  }
}

TEST(ParseRequirement, RefusesMalformedTexts) {
  const std::string hex = kHexLower;
  const std::string cases[] = {
      "",
      " ",
      "and",
      " and ",
      "uid",
      "uid ",
      "uid 0 ",
      " uid 0",
      "uid  0",
      "uid\t0",
      "uid 0\n",
      "UID 0",
      "user 0",
      "pid 1",
      "uid 0 and",
      "uid 0 and ",
      "and uid 0",
      "uid 0 and and gid 0",
      "uid 0  and gid 0",
      "uid 0 and  gid 0",
      "uid 0 AND gid 0",
      "uid 0 or gid 0",
      "uid 0, gid 0",
      "uid 0 gid 0",
      "uid 0 0",
      "uid -1",
      "uid +1",
      "uid 01",
      "uid 00",
      "uid 0x10",
      "uid 1.0",
      "uid 1a",
      "uid 4294967295",
      "uid 4294967296",
      "gid 99999999999999999999999",
      "gid root",
      "group",
      "group 01",
      "group 4294967295",
      "groups 5",
      "group -1",
      "uid \"0\"",
      "exe",
      "exe /bin/true",
      "exe \"/bin/true",
      "exe /bin/true\"",
      "exe \"/bin/true\" extra",
      "exe \"/bin/true\"and uid 0",
      "exe  \"/bin/true\"",
      "exe \"\"",
      "exe \"bin/true\"",
      "exe \"/bin/\"true\"",
      "exe \"/bin/\0true\""s,
      "exe '/bin/true'",
      "sha256",
      "sha256 \"\"",
      "sha256 " + hex,
      "sha256 \"" + hex.substr(1) + "\"",
      "sha256 \"" + hex + "0\"",
      "sha256 \"" + hex.substr(1) + "g\"",
      "sha256 \"" + hex.substr(2) + "0x\"",
      "sha256 \"" + hex.substr(1) + " \"",
      "sha256 \"" + hex + "\" and",
      "sha256 \"" + hex,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE("[" + text + "]");
    EXPECT_FALSE(ParseRequirement(text).has_value());
  }
}

// ---- Evaluation over made-up facts ------------------------------------------------------

class FakeFacts final : public PeerFacts {
 public:
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::vector<std::uint32_t>> groups;
  std::optional<FileIdentity> exe;
  std::optional<std::string> digest;
  int exe_asked = 0;
  int digest_asked = 0;

  std::uint32_t EffectiveUid() const override { return uid; }
  std::uint32_t EffectiveGid() const override { return gid; }
  std::optional<std::vector<std::uint32_t>> Groups() const override { return groups; }
  std::optional<FileIdentity> Executable() override {
    ++exe_asked;
    return exe;
  }
  std::optional<std::string> ExecutableDigest() override {
    ++digest_asked;
    return digest;
  }
};

// A scratch directory with two files and a link to the first.
class AdmissionEvaluateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/peer-admission-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    for (const char* file : {"/a", "/b"}) {
      int fd = ::open((dir_ + file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    ASSERT_EQ(::symlink((dir_ + "/a").c_str(), (dir_ + "/link").c_str()), 0);
  }
  void TearDown() override {
    if (dir_.empty()) return;
    for (const char* file : {"/a", "/b", "/link"}) ::unlink((dir_ + file).c_str());
    ::rmdir(dir_.c_str());
  }

  FileIdentity IdentityOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  }

  std::string dir_;
};

TEST_F(AdmissionEvaluateTest, EachClauseMustHoldAndOnlyNeededFactsAreRead) {
  struct Case {
    std::string requirement;  // {dir} stands for the scratch directory
    bool exe_known;
    bool digest_known;
    bool admitted;
    bool exe_asked;
    bool digest_asked;
  };
  const std::string d = "sha256 \"" + kHexLower + "\"";
  const std::string d_mixed = "sha256 \"" + kHexMixed + "\"";
  const std::string d_other = "sha256 \"" + kOtherHex + "\"";
  const Case cases[] = {
      {"uid 1000", true, true, true, false, false},
      {"uid 0", true, true, false, false, false},
      {"gid 100", true, true, true, false, false},
      {"gid 1000", true, true, false, false, false},
      {"uid 1000 and gid 100", true, true, true, false, false},
      {"uid 1000 and gid 101", true, true, false, false, false},
      {"uid 1000 and uid 1001", true, true, false, false, false},
      {R"(exe "{dir}/a")", true, true, true, true, false},
      {R"(exe "{dir}/link")", true, true, true, true, false},
      {R"(exe "{dir}/b")", true, true, false, true, false},
      {R"(exe "{dir}/missing")", true, true, false, true, false},
      {R"(exe "{dir}/a")", false, true, false, true, false},
      {d, true, true, true, false, true},
      {d_mixed, true, true, true, false, true},
      {d_other, true, true, false, false, true},
      {d, true, false, false, false, true},
      {d + " and " + d_other, true, true, false, false, true},
      // A failing id stops before the executable is touched, wherever it stands.
      {"uid 0 and " + d, true, true, false, false, false},
      {d + " and uid 0", true, true, false, false, false},
      {R"(exe "{dir}/a" and gid 0)", true, true, false, false, false},
      // A failing executable stops before hashing.
      {d + R"( and exe "{dir}/b")", true, true, false, true, false},
      {"uid 1000 and gid 100 and exe \"{dir}/a\" and " + d, true, true, true, true, true},
      // Groups: the effective gid or a supplementary group; unknown groups refuse.
      {"group 100", true, true, true, false, false},
      {"group 20", true, true, true, false, false},
      {"group 30", true, true, true, false, false},
      {"group 21", true, true, false, false, false},
      {"gid 20", true, true, false, false, false},
      {"group 21 and " + d, true, true, false, false, false},
      {R"(group 30 and exe "{dir}/a")", true, true, true, true, false},
  };
  for (const Case& c : cases) {
    const std::string text = Replace(c.requirement, "{dir}", dir_);
    SCOPED_TRACE(text);
    auto clauses = ParseRequirement(text);
    ASSERT_TRUE(clauses.has_value());
    FakeFacts facts;
    facts.uid = 1000;
    facts.gid = 100;
    facts.groups = std::vector<std::uint32_t>{20, 30};
    if (c.exe_known) facts.exe = IdentityOf(dir_ + "/a");
    if (c.digest_known) facts.digest = kHexLower;
    EXPECT_EQ(Evaluate(*clauses, facts), c.admitted);
    EXPECT_EQ(facts.exe_asked > 0, c.exe_asked);
    EXPECT_EQ(facts.digest_asked > 0, c.digest_asked);
  }
}

TEST_F(AdmissionEvaluateTest, NoClausesAdmitsNobody) {
  FakeFacts facts;
  EXPECT_FALSE(Evaluate({}, facts));
}

TEST_F(AdmissionEvaluateTest, UnknownGroupsHoldOnlyTheEffectiveGid) {
  FakeFacts facts;
  facts.gid = 100;
  EXPECT_TRUE(Evaluate({Group(100)}, facts));
  EXPECT_FALSE(Evaluate({Group(20)}, facts));
}

// ---- Real peers --------------------------------------------------------------------------

using linux_platform::UniqueFd;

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

TEST_F(PeerAdmissionTest, PeerInThisProcess) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  for (const SelfCase& c : kSelfCases) {
    const std::string requirement = Expand(c.requirement);
    SCOPED_TRACE(requirement);
    EXPECT_EQ(PeerSatisfiesRequirement(a.get(), requirement), c.admitted);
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
    const std::string name = "privhelper-admission-test-" + std::to_string(::getpid()) + "-" +
                             std::to_string(++serial);
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path + 1, name.data(), name.size());
    length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address_), length_) != 0 ||
        ::listen(fd_.get(), 1) != 0) {
      fd_.reset();
    }
  }
  int fd() const { return fd_.get(); }
  const sockaddr_un& address() const { return address_; }
  socklen_t length() const { return length_; }

 private:
  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

// A forked peer that takes the given ids, connects, and lives until the connection
// is shut down from our side. Reaped on destruction at the latest.
class ChildPeer {
 public:
  ChildPeer(const Listener& listener, std::optional<std::uint32_t> ids) {
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(alive[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) ::_exit(10);
      if (ids && (::setresgid(*ids, *ids, *ids) != 0 || ::setresuid(*ids, *ids, *ids) != 0)) {
        ::_exit(11);
      }
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address()),
                    listener.length()) != 0) {
        ::_exit(12);
      }
      char byte;
      while (linux_platform::RetryEintr([&] { return ::read(fd, &byte, 1); }) > 0) {
      }
      ::_exit(0);
    }
    ::close(alive[1]);
    UniqueFd alive_read(alive[0]);
    if (pid_ < 0) return;
    // The pipe closes if the child dies before connecting, so this cannot hang.
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {alive_read.get(), POLLIN, 0}};
    (void)linux_platform::RetryEintr([&] { return ::poll(fds, 2, -1); });
    if (fds[0].revents & POLLIN) connection_.reset(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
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
    const pid_t got = linux_platform::RetryEintr([&] { return ::waitpid(pid_, &status, 0); });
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
  ChildPeer child(listener, 65534);
  ASSERT_GE(child.connection(), 0);
  const SelfCase cases[] = {
      {"uid 0", false},
      {"gid 0", false},
      {"uid 65534", true},
      {"gid 65534", true},
      {"uid 65534 and gid 0", false},
      // Same program as ours, read through the child's own /proc entry.
      {R"(uid 65534 and gid 65534 and exe "{exe}" and sha256 "{sha}")", true},
      {R"(uid 65534 and exe "/bin/true")", false},
      {R"(uid 0 and exe "{exe}")", false},
  };
  for (const SelfCase& c : cases) {
    const std::string requirement = Expand(c.requirement);
    SCOPED_TRACE(requirement);
    EXPECT_EQ(PeerSatisfiesRequirement(child.connection(), requirement), c.admitted);
  }
  child.LetExit();
  EXPECT_EQ(child.Reap(), 0);
}

TEST_F(PeerAdmissionTest, PeerThatHasExitedIsRefused) {
  const char* const admitted_while_alive[] = {
      "uid {uid}",
      R"(exe "{exe}")",
      R"(sha256 "{sha}")",
      R"(uid {uid} and exe "{exe}" and sha256 "{sha}")",
  };
  const struct {
    const char* state;
    bool reap;
    std::vector<const char*> refused;
  } cases[] = {
      // Exited but not yet reaped: no executable left to read.
      {"zombie", false, {R"(exe "{exe}")", R"(sha256 "{sha}")"}},
      {"reaped", true, {std::begin(admitted_while_alive), std::end(admitted_while_alive)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    Listener listener;
    ASSERT_GE(listener.fd(), 0);
    ChildPeer child(listener, std::nullopt);
    ASSERT_GE(child.connection(), 0);
    for (const char* requirement : admitted_while_alive) {
      EXPECT_TRUE(PeerSatisfiesRequirement(child.connection(), Expand(requirement)))
          << "alive: " << requirement;
    }
    child.LetExit();
    if (c.reap) {
      ASSERT_EQ(child.Reap(), 0);
    } else {
      ASSERT_TRUE(child.WaitUnreaped());
    }
    for (const char* requirement : c.refused) {
      EXPECT_FALSE(PeerSatisfiesRequirement(child.connection(), Expand(requirement)))
          << "exited: " << requirement;
    }
  }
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
  // Both the admitting and the refusing paths were taken.
  int expected = 0;
  for (const SelfCase& c : kSelfCases) expected += c.admitted ? 5 : 0;
  EXPECT_EQ(admitted, expected);
}

}  // namespace
}  // namespace privhelper::admission
