// Fake of the child-process interface: records every call in the shared journal and
// returns what a test sets. Its pipes are real (close-on-exec) so that descriptors the
// core hands on can be closed for real; nothing is ever started, and no descriptor but
// its own pipes' is ever closed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "fakes/spawn_calls.h"
#include "platform/child_processes.h"
#include "tools/tool_runs.h"

namespace privhelper::testing {

class FakeChildProcesses final : public ChildProcesses {
 public:
  explicit FakeChildProcesses(SpawnCalls& journal) : calls(journal) {}

  int pipe(int fds[2]) override {
    calls.push_back({"pipe", {}, {}});
    if (pipe_result != 0) return (errno = EMFILE, -1);
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    last_pipe[0] = fds[0];
    last_pipe[1] = fds[1];
    pipe_ends.insert(fds[0]);
    pipe_ends.insert(fds[1]);
    return 0;
  }
  int close(int fd) override {
    calls.push_back({"close", {}, {fd}});
    if (pipe_ends.erase(fd) == 0) return fd == child_pidfd ? 0 : (errno = EBADF, -1);
    return ::close(fd);
  }
  // Numbers: each action's descriptors in order, dup2 as (fd, newfd), close as (fd).
  int posix_spawn(int* pid, const std::string& path, const SpawnFileActions& actions,
                  const std::vector<std::string>& argv) override {
    std::vector<long> numbers;
    for (const SpawnFileAction& action : actions) {
      numbers.push_back(action.fd);
      if (action.kind == SpawnFileAction::Kind::kDup2) numbers.push_back(action.newfd);
    }
    calls.push_back({"posix_spawn", With(path, argv), numbers});
    last_actions = actions;
    if (spawn_result != 0) return spawn_result;
    *pid = spawn_pid;
    return 0;
  }
  int pidfd_spawnp(int* pidfd, const std::string& file, const SpawnAttributes& attributes,
                   const std::vector<std::string>& argv) override {
    calls.push_back({"pidfd_spawnp", With(file, argv), {static_cast<long>(attributes.sigmask.words[0])}});
    if (spawnp_result != 0) return spawnp_result;
    *pidfd = child_pidfd;
    return 0;
  }
  // A question about a pid is kept out of the journal: it starts, ends or collects
  // nothing. A pid in `running` is a child not yet collected; any other was collected.
  int waitid(int idtype, int id, int options) override {
    if (idtype == P_PID_IDTYPE && options == kChildStillOursOptions) {
      return running.count(id) != 0 ? 0 : (errno = ECHILD, -1);
    }
    calls.push_back({"waitid", {}, {idtype, id, options}});
    return 0;
  }

  SpawnCalls& calls;
  int pipe_result = 0;
  int spawn_result = 0;  // an error number, or 0
  int spawn_pid = 4321;
  SpawnFileActions last_actions;
  int spawnp_result = 0;
  int child_pidfd = 55;
  int last_pipe[2] = {-1, -1};
  std::set<int> running;

 private:
  static std::vector<std::string> With(const std::string& first, const std::vector<std::string>& rest) {
    std::vector<std::string> all{first};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }
  std::set<int> pipe_ends;
};

// A count of tool runs over a fake of its own, for handlers whose journal it must not
// join; `children.running` holds the pids it should see as alive.
struct FakeToolRuns {
  explicit FakeToolRuns(ToolRunLimits limits = {}) : runs(children, limits) {}
  SpawnCalls calls;
  FakeChildProcesses children{calls};
  ToolRuns runs;
};

}  // namespace privhelper::testing
