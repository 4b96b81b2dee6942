#include "transport/client_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/socket.h"

namespace privhelper {

int ConnectUnixSocket(const std::string& path, std::string& error) {
  sockaddr_un address;
  if (!MakeUnixAddress(path, address)) {
    error = "the path is empty or longer than a socket address holds";
    return -1;
  }
  UniqueFd fd = ConnectUnix(path);
  if (!fd) {
    error = std::strerror(errno);  // the caller names the path
    return -1;
  }
  return fd.release();
}

void ShutdownWrite(int fd) { (void)::shutdown(fd, SHUT_WR); }

int DuplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

}  // namespace privhelper
