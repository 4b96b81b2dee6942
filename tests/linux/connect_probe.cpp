// A client program for the deployment tests: installed set-group-id or not, run by an
// unprivileged user. It stays until the other end of its connection goes away.
//   connect_probe connect NAME   connects to the abstract Unix socket NAME
//   connect_probe hold FD        keeps a connection it inherited as descriptor FD
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1];
  int fd = -1;
  if (mode == "connect") {
    const std::string name = argv[2];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() + 1 > sizeof(address.sun_path)) return 2;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return 3;
  } else if (mode == "hold") {
    fd = std::atoi(argv[2]);
  } else {
    return 2;
  }
  char byte;
  for (;;) {
    const ssize_t n = ::read(fd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}
