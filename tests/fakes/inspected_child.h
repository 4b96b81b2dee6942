// A real process with known arguments, environment and open descriptors, for checking
// what the process readers report against what was started.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/polling.h"

namespace privhelper::testing {

// Descriptor numbers the child holds across exec.
inline constexpr int kChildFileFd = 10;  // `file`, opened read-write at offset 123
inline constexpr int kChildDirFd = 11;   // `directory`
inline constexpr int kChildPipeFd = 12;  // read end of a pipe
inline constexpr int kChildSocketFd = 13;  // one end of a socket pair

class InspectedChild {
 public:
  // Runs `argv` (argv[0] is the program's path) with exactly `env`. The constructor
  // returns once the program runs (its exec has happened).
  InspectedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& file, const std::string& directory) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const int f = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
      const int d = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
      int p[2];
      int s[2];
      if (f < 0 || d < 0 || ::pipe(p) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0 ||
          ::lseek(f, 123, SEEK_SET) != 123) {
        ::_exit(97);
      }
      // Moved out of the way first, so no target number clobbers a source.
      const int high[4] = {::fcntl(f, F_DUPFD, 200), ::fcntl(d, F_DUPFD, 200),
                           ::fcntl(p[0], F_DUPFD, 200), ::fcntl(s[0], F_DUPFD, 200)};
      for (int fd : {f, d, p[0], p[1], s[0], s[1]}) ::close(fd);
      for (int i = 0; i < 4; ++i) {
        if (high[i] < 0 || ::dup2(high[i], kChildFileFd + i) != kChildFileFd + i) ::_exit(96);
        ::close(high[i]);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      std::vector<char*> vars;
      for (const std::string& e : env) vars.push_back(const_cast<char*>(e.c_str()));
      vars.push_back(nullptr);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(98);
    }
    ::close(ready[1]);
    // The close-on-exec end closes at exec: end of file here means the program runs.
    char byte;
    while (::read(ready[0], &byte, 1) > 0) {
    }
    ::close(ready[0]);
  }
  ~InspectedChild() { Reap(); }
  InspectedChild(const InspectedChild&) = delete;
  InspectedChild& operator=(const InspectedChild&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until the program sleeps (state S in its stat line): its start-up is over and
  // the kernel's counters of it have settled. False when that does not happen in 10 s.
  bool WaitSleeping() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    return PollUntil([&] {
      std::ifstream stat(path);
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    });
  }

  void Reap() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      reaped_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace privhelper::testing
