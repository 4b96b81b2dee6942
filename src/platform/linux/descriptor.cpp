/*
 * Gives a raw descriptor a shared owner that closes it with the last reference; negative numbers,
 * including a failed duplication, become null.
 */
#include <fcntl.h>
#include <unistd.h>

#include "platform/value.h"

namespace privhelper {

std::shared_ptr<const Descriptor> Descriptor::Adopt(int fd) {
  if (fd < 0) return nullptr;
  return std::make_shared<const Descriptor>(fd);
}

std::shared_ptr<const Descriptor> Descriptor::Duplicate(int fd) {
  return Adopt(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace privhelper
