// Fake of the spawning interface: records every call in order and returns what a test
// sets. Its pipes are real (close-on-exec) so that descriptors the core hands on can
// be closed for real; nothing is ever started.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "platform/spawning.h"

namespace privhelper::testing {

struct SpawnCall {
  std::string name;
  std::vector<std::string> strings;
  std::vector<long> numbers;
  bool operator==(const SpawnCall&) const = default;
};

class FakeSpawning final : public Spawning {
 public:
  int pipe(int fds[2]) override {
    calls.push_back({"pipe", {}, {}});
    if (pipe_result != 0) return -1;
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    last_pipe[0] = fds[0];
    last_pipe[1] = fds[1];
    return 0;
  }
  int close(int fd) override {
    calls.push_back({"close", {}, {fd}});
    return ::close(fd) == 0 ? 0 : -1;
  }
  int fork_execv(const std::string& path, const std::vector<std::string>& argv, int stdout_fd,
                 int close_fd) override {
    calls.push_back({"fork_execv", With(path, argv), {stdout_fd, close_fd}});
    return fork_result;
  }
  void pthread_sigmask_block_sigchld(SignalMask& previous) override {
    calls.push_back({"block_sigchld", {}, {}});
    previous = mask_before;
  }
  void pthread_sigmask_setmask(const SignalMask& mask) override {
    calls.push_back({"setmask", {}, {static_cast<long>(mask.words[0])}});
  }
  WaitableChild fork_execvp(const std::string& file, const std::vector<std::string>& argv,
                            const SignalMask& child_mask) override {
    calls.push_back({"fork_execvp", With(file, argv), {static_cast<long>(child_mask.words[0])}});
    return child;
  }
  void waitpid(WaitableChild& waited) override {
    calls.push_back({"waitpid", {}, {waited.pid, waited.handle}});
  }
  int access(const std::string& path) override {
    calls.push_back({"access", {path}, {}});
    return existing.count(path) != 0 ? 0 : -1;
  }
  int unlink(const std::string& path) override {
    calls.push_back({"unlink", {path}, {}});
    return existing.erase(path) != 0 ? 0 : -1;
  }
  int system(const std::string& command_line) override {
    calls.push_back({"system", {command_line}, {}});
    return system_result;
  }

  std::vector<SpawnCall> calls;
  int pipe_result = 0;
  int fork_result = 4321;
  SignalMask mask_before{};
  WaitableChild child{777, 55};
  std::set<std::string> existing;
  int system_result = 0;
  int last_pipe[2] = {-1, -1};

 private:
  static std::vector<std::string> With(const std::string& first, const std::vector<std::string>& rest) {
    std::vector<std::string> all{first};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
};

}  // namespace privhelper::testing
