/*
 * Loads the client policy and the subordinate uid table, hands both to the messaging service, and
 * repeats this on SIGHUP. The signal handler only writes a byte to a pipe; a detached thread
 * blocks on the read end and runs Load there, where locks and allocation are allowed. The first
 * load finishes on the caller's thread before that one exists, so the two do not overlap. RulesOf
 * and FileStates turn one LoadedPolicy into the rules applied and the states shown.
 */
#include "platform/linux/client_policy_reload.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "platform/linux/subordinate_ids_file.h"
#include "platform/linux/sys.h"
#include "base/text_escape.h"

namespace privhelper::linux_platform {
namespace {

std::atomic<int> g_reload_pipe{-1};

// Signal context: one byte into the pipe, errno kept.
void OnHangup(int) {
  const int saved = errno;
  const int fd = g_reload_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 'h';
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text, 2048);
  return out;
}

}  // namespace

std::vector<AdmissionRule> RulesOf(const LoadedPolicy& loaded) {
  std::vector<AdmissionRule> rules;
  for (const PolicyClient& client : loaded.clients) {
    rules.push_back({client.path, client.entry.clauses, client.entry.polkit, client.entry.grant});
  }
  return rules;
}

std::vector<PolicyFileStatus> FileStates(const LoadedPolicy& loaded) {
  std::vector<PolicyFileStatus> files;
  for (const PolicyClient& client : loaded.clients) {
    files.push_back({client.path, "ok: " + client.entry.grant.Describe() + (client.entry.polkit ? ", polkit" : "")});
  }
  for (const std::string& path : loaded.masked) files.push_back({path, "masked"});
  // "PATH: admits nobody: why", "PATH: ignored: why", "PATH: cannot be listed: why"
  for (const std::string& problem : loaded.problems) {
    // The earliest marker splits the text, so one that recurs inside the reason is not taken. "/a:
    // ignored: x" splits at 2 into "/a" and, past the colon and space, "ignored: x". A text with
    // no marker is kept whole under an empty path.
    std::size_t at = std::string::npos;
    for (const char* state : {": admits nobody: ", ": ignored: ", ": cannot be listed: "}) {
      if (const std::size_t found = problem.find(state); found != std::string::npos && found < at) at = found;
    }
    if (at == std::string::npos) {
      files.push_back({"", problem});
    } else {
      files.push_back({problem.substr(0, at), problem.substr(at + 2)});
    }
  }
  return files;
}

bool PolicyReloader::Load(bool reload) {
  // The uids of a user's subordinate ranges count in that user's shares. A file that
  // cannot be trusted keeps the table in force (at start: every uid its own).
  LoadedSubordinateIds subuids = LoadSubordinateIds(SystemNameResolver());
  for (const std::string& problem : subuids.problems) {
    log_.syslog(LOG_NOTICE_PRIORITY, "Client policy: " + Escaped(problem));
  }
  if (subuids.ok) {
    // The lambda owns the table through a shared pointer: its copies share one table, which lives
    // as long as the last of them.
    messaging_.accounting().SetOwners(
        [ids = std::make_shared<const policy::SubordinateIds>(std::move(subuids.ids))](std::uint32_t uid) {
          return ids->OwnerOf(uid);
        });
  }
  const LoadedPolicy loaded = LoadClientPolicy(dirs_, SystemNameResolver());
  for (const std::string& problem : loaded.problems) {
    log_.syslog(LOG_NOTICE_PRIORITY, "Client policy: " + Escaped(problem));
  }
  // Only a reload stops here: at start there is no earlier policy to keep, so whatever was read is
  // applied. The subordinate owners set above are not undone.
  if (!loaded.ok && reload) {
    log_.syslog(LOG_NOTICE_PRIORITY, "Client policy: reload failed; the previous policy stays.");
    return false;
  }
  std::string names;
  for (const PolicyClient& client : loaded.clients) {
    names += (names.empty() ? "" : ", ") + Escaped(client.path) + " (" + client.entry.grant.Describe() +
             (client.entry.polkit ? ", polkit" : "") + ")";
  }
  // Both come from the same load, and a failed reload reaches neither, so the states shown keep
  // matching the rules in force.
  messaging_.SetPolicyClients(RulesOf(loaded));
  messaging_.SetPolicyFiles(FileStates(loaded));
  // No files at start: nothing to say, the daemon is as it was built.
  if (!reload && loaded.clients.empty() && loaded.masked.empty()) return true;
  log_.syslog(LOG_NOTICE_PRIORITY, std::string(reload ? "Client policy reloaded: " : "Client policy: ") +
                                       std::to_string(loaded.clients.size()) + " client file(s)" +
                                       (names.empty() ? "" : ": " + names) + ", " +
                                       std::to_string(loaded.masked.size()) + " masked.");
  return true;
}

bool PolicyReloader::Start() {
  (void)Load(false);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const int read_end = fds[0];
  // Stored before the handler is installed, so the first SIGHUP it takes finds the descriptor.
  g_reload_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = &OnHangup;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGHUP, &action, nullptr) != 0) return false;
  try {
    std::thread([this, read_end] {
      for (;;) {
        // One read takes up to 16 waiting bytes, so three hangups that arrive during a load cause
        // one more load, not three.
        char bytes[16];
        const ssize_t n = RetryEintr([&] { return ::read(read_end, bytes, sizeof(bytes)); });
        if (n <= 0) return;
        (void)Load(true);
      }
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace privhelper::linux_platform
