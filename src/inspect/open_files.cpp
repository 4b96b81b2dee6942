#include "inspect/open_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

static_assert(2 * sizeof(Value) >= 9 + 5, "an entry's cost must bound its encoded size");

bool OpenFileLister::Lists::AppendOpenFile(std::int32_t fd, const char* path) {
  const std::size_t length = std::strlen(path);
  const std::size_t cost = EntryCost(length);
  if (cost > kBudget - used_) return false;
  used_ += cost;
  descriptors_.emplace_back(static_cast<std::int64_t>(fd));
  paths_.emplace_back(std::string(path, length));
  return true;
}

void OpenFileLister::Scan(std::int32_t pid, Lists& lists) {
  const int needed = records_.proc_pidinfo(pid, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (needed <= 0) return;
  std::unique_ptr<std::uint8_t[]> list(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(needed)]);
  if (!list) return;
  const int written = records_.proc_pidinfo(pid, PROC_PIDLISTFDS, 0, list.get(), needed);
  if (written < PROC_PIDLISTFD_SIZE) return;
  // A platform that overstates the count must not make the scan read past the list.
  const int usable = written < needed ? written : needed;

  // Reused for every descriptor and never cleared, as the path is all that is read.
  std::uint8_t record[PROC_PIDFDVNODEPATHINFO_SIZE];
  const int entries = usable / PROC_PIDLISTFD_SIZE;
  for (int i = 0; i < entries; ++i) {
    std::int32_t fd;
    std::uint32_t type;
    std::memcpy(&fd, list.get() + i * PROC_PIDLISTFD_SIZE, sizeof fd);
    std::memcpy(&type, list.get() + i * PROC_PIDLISTFD_SIZE + 4, sizeof type);
    if (type != PROX_FDTYPE_VNODE) continue;
    errno = 0;
    const int r = records_.proc_pidfdinfo(pid, fd, PROC_PIDFDVNODEPATHINFO, record,
                                          PROC_PIDFDVNODEPATHINFO_SIZE);
    if (r >= PROC_PIDFDVNODEPATHINFO_SIZE) {
      // The path is read up to its terminator, which the record's last byte provides
      // when the platform wrote none.
      record[VNODE_PATH_OFFSET + VNODE_PATH_CAPACITY - 1] = 0;
      // A list that has reached the message limit ends there, with whole entries, so
      // the reply can still be sent and the connection goes on.
      if (!lists.AppendOpenFile(fd, reinterpret_cast<const char*>(record + VNODE_PATH_OFFSET))) break;
      continue;
    }
    if (errno == ENOENT || errno == EBADF) continue;
    // The process ended mid-scan: the pid may be another's by now, so nothing of either
    // is answered, as for a process that does not exist.
    if (errno == ESRCH) lists = Lists();
    break;
  }
}

void OpenFileLister::Handle(const Request& request, Connection& reply_connection) {
  const std::int32_t pid = ReadPid(request.body);
  if (IsRefusedPid(pid)) {
    char line[32];
    std::snprintf(line, sizeof line, "Invalid pid: %d", pid);
    log_.syslog(LOG_NOTICE_PRIORITY, line);
    ReplyEnvelope(request, reply_connection).SetTagAndResult("pidfiles", -1).Send();
    return;
  }
  Lists lists;
  Scan(pid, lists);
  ReplyEnvelope(request, reply_connection)
      .SetTagAndResult("pidfiles", 0)
      .SetValue("pidfds", lists.TakeDescriptors())
      .SetValue("pidfiles", lists.TakePaths())
      .Send();
}

void HandlePidFiles(ProcessRecords& records, SystemLog& log, const Request& request,
                    Connection& reply_connection) {
  OpenFileLister(records, log).Handle(request, reply_connection);
}

}  // namespace privhelper
