#include "platform/linux/listening_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/linux/service_manager.h"
#include "platform/linux/sys.h"
#include "transport/socket.h"

namespace privhelper::linux_platform {
namespace {

// `name` in the directory `dir` as a path that resolves through the descriptor, so
// the directory checked is the one used even if its path is changed meanwhile.
std::string PathThrough(const UniqueFd& dir, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dir.get()) + "/" + name;
}

// A socket file nobody listens on is left over from an earlier run and may be
// replaced; a live one or any other kind of file is not ours to remove.
bool RemoveStaleSocket(const UniqueFd& dir, const std::string& name, std::string& why) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    why = std::string("Cannot inspect the socket file: ") + std::strerror(errno) + ".";
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    why = "The socket path is taken by a file that is not a socket.";
    return false;
  }
  if (ConnectUnix(PathThrough(dir, name)) || errno != ECONNREFUSED) {
    why = "Another process listens on the socket.";
    return false;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
  why = std::string("Cannot remove the stale socket: ") + std::strerror(errno) + ".";
  return false;
}

// The socket is made with its final mode (0666: admission is the gate), in a
// directory where nobody but root can swap what the path names.
}  // namespace

int BindListeningSocket(const std::string& dir_path, const std::string& name, std::string& why) {
  UniqueFd dir = OpenAt(AT_FDCWD, dir_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!dir || !IsRootOnlyDirectory(dir.get())) {
    why = "Socket directory " + dir_path +
          " is not a directory owned by root and writable by root alone.";
    return -1;
  }
  const std::string path = PathThrough(dir, name);
  sockaddr_un address;
  if (!MakeUnixAddress(path, address)) {
    why = "Socket name too long: " + name + ".";
    return -1;
  }
  if (!RemoveStaleSocket(dir, name, why)) return -1;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::fchmod(fd.get(), 0666) != 0) {
    why = std::string("Cannot make a socket: ") + std::strerror(errno) + ".";
    return -1;
  }
  // Start-up is single-threaded, so the umask can be lifted around bind alone.
  const mode_t previous = ::umask(0);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    why = std::string("Cannot listen on the socket: ") + std::strerror(bound != 0 ? bind_errno : errno) + ".";
    return -1;
  }
  return fd.release();
}

int SocketFromSystemd() {
  const int count = TakePassedDescriptors();
  for (int fd = kFirstPassedDescriptor; fd < kFirstPassedDescriptor + count; ++fd) {
    if (IsListeningUnixStream(fd)) return fd;
  }
  return -1;
}

}  // namespace privhelper::linux_platform
