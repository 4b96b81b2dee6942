// The one owner of a descriptor in this project (the base floor's, src/base): it
// closes what it holds when destroyed or reset. The library's public types use it too.
#pragma once

#include <utility>

namespace privhelper {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // The descriptor, no longer owned.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (unless it is `fd` itself), then holds `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace privhelper
