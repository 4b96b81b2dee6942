// Runs a piece of the test in a forked child, to watch a process exit from outside, and
// runs programs for their output.
#pragma once

#include <grp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace privhelper::testing {

struct ChildOutcome {
  bool exited = false;
  int status = -1;     // exit status when `exited`
  std::string stderr_text;
};

// `body` runs in the child with its standard error captured; returning from it ends
// the child with status 99, which no test expects.
inline ChildOutcome RunInChild(const std::function<void()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  std::fflush(nullptr);  // or the child repeats what the parent buffered
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    body();
    ::_exit(99);
  }
  ::close(pipe_fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) outcome.stderr_text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exited = WIFEXITED(status);
  outcome.status = outcome.exited ? WEXITSTATUS(status) : -1;
  return outcome;
}

// What a shell command prints on standard output; its exit status in `status`.
inline std::string CommandOutput(const std::string& command, int* status = nullptr) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out;
  std::string err;
};

// Runs `args` (args[0] is the program's path; no shell between), standard output and
// standard error kept apart; as `uid` (its own group, no others) when not 0.
inline ProgramRun RunProgram(const std::vector<std::string>& args, uid_t uid = 0) {
  ProgramRun run;
  char err_path[] = "/tmp/privhelper-run-err-XXXXXX";
  const int err_fd = ::mkstemp(err_path);
  int out_pipe[2];
  if (err_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                     ::setresuid(uid, uid, uid) != 0)) {
      ::_exit(125);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buffer, sizeof(buffer))) > 0) run.out.append(buffer, n);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  ::close(err_fd);
  ::unlink(err_path);
  return run;
}

inline int CountOccurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A forked child that lives until this object goes, then is killed and reaped. `body`
// runs in the child and calls `ready()` once it is set up; the constructor returns after
// that call, or when the child ends without making it (ready() is false then). A child
// that returns from `body` waits there.
class ReadyChild {
 public:
  explicit ReadyChild(const std::function<void(const std::function<void()>& ready)>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    std::fflush(nullptr);  // or the child repeats what the parent buffered
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      body([&] { (void)::write(pipe_fds[1], "r", 1); });
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(pipe_fds[0], &byte, 1) == 1;
    ::close(pipe_fds[0]);
  }
  ReadyChild(const ReadyChild&) = delete;
  ReadyChild& operator=(const ReadyChild&) = delete;
  ~ReadyChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace privhelper::testing
