#include "platform/linux/service_manager.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/parse.h"

namespace privhelper::linux_platform {
namespace {

// `path` as a Unix socket address: '@' names an abstract one. False when it cannot be.
bool UnixAddress(std::string_view path, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (path.front() == '@') address.sun_path[0] = '\0';
  else if (path.front() != '/') return false;
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '/' ? 1 : 0));
  return true;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = RetryEintr([&] { return ::send(fd, data, size, MSG_NOSIGNAL); });
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The entry as the native protocol frames it.
std::string JournalEntryText(const std::vector<JournalField>& fields) {
  std::size_t size = 0;
  for (const auto& [name, value] : fields) size += name.size() + value.size() + 10;
  std::string text;
  text.reserve(size);
  for (const auto& [name, value] : fields) {
    text.append(name);
    if (value.find('\n') == std::string_view::npos) {
      text.push_back('=');
      text.append(value);
    } else {
      text.push_back('\n');
      std::uint64_t length = value.size();
      for (int i = 0; i < 8; ++i, length >>= 8) text.push_back(static_cast<char>(length & 0xff));
      text.append(value);
    }
    text.push_back('\n');
  }
  return text;
}

// The entry in a sealed memory file, passed alone: for entries no datagram holds.
bool SendJournalEntryInFile(int socket, const sockaddr_un& address, socklen_t length, const std::string& text) {
  UniqueFd file(::memfd_create("journal-entry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = RetryEintr([&] { return ::write(file.get(), text.data() + done, text.size() - done); });
    if (written <= 0) return false;
    done += static_cast<std::size_t>(written);
  }
  if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return false;
  char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_un*>(&address);
  message.msg_namelen = length;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = file.get();
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return RetryEintr([&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); }) >= 0;
}

}  // namespace

bool NotifyServiceManager(std::string_view state) {
  const char* path = ::getenv("NOTIFY_SOCKET");
  sockaddr_un address;
  socklen_t length = 0;
  if (path == nullptr || !UnixAddress(path, address, length)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return RetryEintr([&] {
           return ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&address), length);
         }) == static_cast<ssize_t>(state.size());
}

int TakePassedDescriptors() {
  const char* pid = ::getenv("LISTEN_PID");
  const char* fds = ::getenv("LISTEN_FDS");
  const pid_t for_pid = pid != nullptr ? ParseInteger<pid_t>(pid).value_or(0) : 0;
  const int count = fds != nullptr ? ParseInteger<int>(fds).value_or(0) : 0;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Passed to another process (the variables were inherited): none are this one's.
  if (for_pid != ::getpid() || count <= 0) return 0;
  int passed = 0;
  for (int fd = kFirstPassedDescriptor; passed < count; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) break;
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    ++passed;
  }
  return passed;
}

bool IsListeningUnixStream(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
  int value = 0;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) != 0 || value != SOCK_STREAM) return false;
  size = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) != 0 || value == 0) return false;
  sockaddr_storage address{};
  socklen_t address_size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0) return false;
  return address.ss_family == AF_UNIX;
}

bool SendJournalEntry(int socket, const std::string& path, const std::vector<JournalField>& fields) {
  sockaddr_un address;
  socklen_t length = 0;
  if (socket < 0 || !UnixAddress(path, address, length)) return false;
  const std::string text = JournalEntryText(fields);
  const ssize_t sent = RetryEintr([&] {
    return ::sendto(socket, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  });
  if (sent == static_cast<ssize_t>(text.size())) return true;
  if (sent < 0 && (errno == EMSGSIZE || errno == ENOBUFS)) return SendJournalEntryInFile(socket, address, length, text);
  return false;
}

UniqueFd OpenJournalStream(std::string_view identifier, int priority, const std::string& path) {
  sockaddr_un address;
  socklen_t length = 0;
  if (!UnixAddress(path, address, length) || identifier.find('\n') != std::string_view::npos) return UniqueFd();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || RetryEintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length); }) != 0) {
    return UniqueFd();
  }
  (void)::shutdown(fd.get(), SHUT_RD);
  // A child's burst is taken whole rather than stalling it.
  const int buffer = 8 << 20;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  // The stream's header: identifier, unit (none), priority, level prefixes, then no
  // copies to syslog, the kernel log or the console.
  std::string header(identifier);
  header += "\n\n" + std::to_string(priority) + "\n0\n0\n0\n0\n";
  if (!SendAll(fd.get(), header.data(), header.size())) return UniqueFd();
  return fd;
}

}  // namespace privhelper::linux_platform
