// The one place a descriptor is closed: UniqueFd, which the message model's shared
// Descriptor holds too.
#include <fcntl.h>
#include <unistd.h>

#include <privhelper/unique_fd.h>
#include <privhelper/value.h>

namespace privhelper {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::shared_ptr<const Descriptor> Descriptor::Adopt(int fd) {
  if (fd < 0) return nullptr;
  return std::make_shared<const Descriptor>(fd);
}

std::shared_ptr<const Descriptor> Descriptor::Duplicate(int fd) {
  return Adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace privhelper
