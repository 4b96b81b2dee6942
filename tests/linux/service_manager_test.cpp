#include "platform/linux/service_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace privhelper::linux_platform {
namespace {

// A directory of its own, removed with what is in it.
class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/privhelper-service-manager-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

UniqueFd BoundUnix(int type, const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
  return fd;
}

TEST(ServiceManagerTest, OnlyAListeningUnixStreamSocketIsTheDaemonsOwn) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  UniqueFd listening = BoundUnix(SOCK_STREAM, dir.path() + "/listening");
  ASSERT_TRUE(listening);
  ASSERT_EQ(::listen(listening.get(), 4), 0);
  UniqueFd bound_only = BoundUnix(SOCK_STREAM, dir.path() + "/bound");
  UniqueFd datagram = BoundUnix(SOCK_DGRAM, dir.path() + "/datagram");
  UniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(tcp.get(), 4), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd reading(pipe_ends[0]), writing(pipe_ends[1]);

  EXPECT_TRUE(IsListeningUnixStream(listening.get()));
  EXPECT_FALSE(IsListeningUnixStream(bound_only.get()));
  EXPECT_FALSE(IsListeningUnixStream(datagram.get()));
  EXPECT_FALSE(IsListeningUnixStream(tcp.get()));
  EXPECT_FALSE(IsListeningUnixStream(reading.get()));
  EXPECT_FALSE(IsListeningUnixStream(-1));
}

// The passed descriptors are this process's only when LISTEN_PID names it; either way
// the variables are gone, so no child takes the descriptors for its own.
TEST(ServiceManagerTest, PassedDescriptorsAreTakenOnceAndOnlyByTheirProcess) {
  // In a child: descriptor 3 is its to replace.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::dup2(fd, kFirstPassedDescriptor) < 0) ::_exit(10);
    (void)::fcntl(kFirstPassedDescriptor, F_SETFD, 0);
    ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    if (TakePassedDescriptors() != 0) code |= 1;
    if (::getenv("LISTEN_PID") != nullptr || ::getenv("LISTEN_FDS") != nullptr) code |= 2;
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_FDNAMES", "privhelperd.socket", 1);
    if (TakePassedDescriptors() != 1) code |= 4;
    if ((::fcntl(kFirstPassedDescriptor, F_GETFD) & FD_CLOEXEC) == 0) code |= 8;
    if (::getenv("LISTEN_PID") != nullptr || ::getenv("LISTEN_FDNAMES") != nullptr) code |= 16;
    if (TakePassedDescriptors() != 0) code |= 32;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 another's taken, 2 kept its variables, 4 own not taken, "
                                       "8 not close-on-exec, 16 variables kept, 32 taken twice";
}

TEST(ServiceManagerTest, NotificationGoesToThePathOrAbstractNameInNotifySocket) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/notify";
  UniqueFd manager = BoundUnix(SOCK_DGRAM, path);
  ASSERT_TRUE(manager);
  const char* before = ::getenv("NOTIFY_SOCKET");
  const std::string saved = before != nullptr ? before : "";

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("STATUS=serving 2 clients"));
  char buffer[128] = {};
  ASSERT_EQ(::recv(manager.get(), buffer, sizeof buffer, MSG_DONTWAIT), 24);
  EXPECT_EQ(std::string(buffer, 24), "STATUS=serving 2 clients");

  const std::string abstract = "privhelper-notify-test-" + std::to_string(::getpid());
  UniqueFd abstract_manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, abstract.data(), abstract.size());
  ASSERT_EQ(::bind(abstract_manager.get(), reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size())),
            0);
  ::setenv("NOTIFY_SOCKET", ("@" + abstract).c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("STATUS=idle"));
  ASSERT_EQ(::recv(abstract_manager.get(), buffer, sizeof buffer, MSG_DONTWAIT), 11);
  EXPECT_EQ(std::string(buffer, 11), "STATUS=idle");

  for (const char* unusable : {"", "relative/path", "vsock:2:1234"}) {
    ::setenv("NOTIFY_SOCKET", unusable, 1);
    EXPECT_FALSE(NotifyServiceManager("STATUS=x")) << unusable;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("STATUS=x"));
  if (before != nullptr) ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
}

// The native framing: NAME=value, or NAME, newline, the value's 64-bit little-endian
// length and the value where the value holds a newline. An entry too large for a
// datagram arrives as a sealed memory file with an empty datagram.
class JournalEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.path() + "/journal";
    journal_ = BoundUnix(SOCK_DGRAM, path_);
    ASSERT_TRUE(journal_);
    const int big = 4 << 20;
    (void)::setsockopt(journal_.get(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sender_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sender_);
  }

  // The entry's bytes, from the datagram or the file passed with it.
  std::string Received() {
    std::vector<char> buffer(1 << 20);
    iovec data{buffer.data(), buffer.size()};
    char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(journal_.get(), &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) return "(nothing)";
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    via_file_ = header != nullptr;
    if (header == nullptr) return std::string(buffer.data(), static_cast<std::size_t>(got));
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    UniqueFd file(fd);
    if (got != 0) return "(a file with a non-empty datagram)";
    const int seals = ::fcntl(file.get(), F_GET_SEALS);
    if ((seals & F_SEAL_WRITE) == 0) return "(a file not sealed against writes)";
    std::string text;
    char chunk[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(file.get(), chunk, sizeof chunk, at)) > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  ScratchDir dir_;
  std::string path_;
  UniqueFd journal_, sender_;
  bool via_file_ = false;
};

TEST_F(JournalEntryTest, FieldsAreFramedAsTheJournalReadsThem) {
  ASSERT_TRUE(SendJournalEntry(sender_.get(), path_,
                               {{"MESSAGE", "killed 42"}, {"PRIVHELPER_ARG", "a\nb"}, {"EMPTY", ""}}));
  const std::string expected = std::string("MESSAGE=killed 42\nPRIVHELPER_ARG\n") + std::string("\x03\0\0\0\0\0\0\0", 8) +
                               "a\nb\nEMPTY=\n";
  EXPECT_EQ(Received(), expected);
  EXPECT_FALSE(via_file_);
}

TEST_F(JournalEntryTest, AnEntryNoDatagramHoldsGoesInASealedFile) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(sender_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string value(300000, 'x');
  ASSERT_TRUE(SendJournalEntry(sender_.get(), path_, {{"MESSAGE", value}}));
  EXPECT_EQ(Received(), "MESSAGE=" + value + "\n");
  EXPECT_TRUE(via_file_);
}

TEST_F(JournalEntryTest, NoJournalListeningIsAFailure) {
  journal_.reset();
  EXPECT_FALSE(SendJournalEntry(sender_.get(), path_, {{"MESSAGE", "lost"}}));
  EXPECT_FALSE(SendJournalEntry(-1, path_, {{"MESSAGE", "lost"}}));
}

// The stream's header names the identifier and the priority and turns level prefixes
// off; what follows is the child's text as it wrote it.
TEST(JournalStreamTest, HeaderThenTheTextAsWritten) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/stdout";
  UniqueFd journal = BoundUnix(SOCK_STREAM, path);
  ASSERT_TRUE(journal);
  ASSERT_EQ(::listen(journal.get(), 4), 0);
  UniqueFd stream = OpenJournalStream("privhelperd-child", 6, path);
  ASSERT_TRUE(stream);
  EXPECT_NE(::fcntl(stream.get(), F_GETFD) & FD_CLOEXEC, 0);
  UniqueFd accepted(::accept4(journal.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(::write(stream.get(), "<3>hello\n", 9), 9);
  stream.reset();
  std::string got;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(accepted.get(), buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "privhelperd-child\n\n6\n0\n0\n0\n0\n<3>hello\n");

  EXPECT_FALSE(OpenJournalStream("privhelperd-child", 6, dir.path() + "/nobody"));
  EXPECT_FALSE(OpenJournalStream("two\nlines", 6, path));
}

}  // namespace
}  // namespace privhelper::linux_platform
