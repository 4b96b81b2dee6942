#include "platform/linux/audit_journal_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <vector>

#include "base/fd.h"
#include "platform/linux/peer_calls.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/system_log_linux.h"

namespace privhelper::linux_platform {

JournalAuditSink::JournalAuditSink(SystemLog& fallback, const std::string& journal_socket)
    : fallback_(fallback), to_journal_(SyslogListensAt(journal_socket)) {}

void JournalAuditSink::Write(const audit::Entry& entry) {
  if (to_journal_) {
    std::vector<std::string> lines;
    lines.reserve(entry.fields.size() + 4);
    lines.push_back("MESSAGE=" + entry.text);
    lines.push_back("MESSAGE_ID=" + std::string(entry.message_id));
    lines.push_back("PRIORITY=" + std::to_string(LOG_NOTICE_PRIORITY));
    lines.push_back("SYSLOG_IDENTIFIER=" + std::string(audit::kIdentifier));
    for (const audit::Field& field : entry.fields) lines.push_back(field.name + "=" + field.value);
    std::vector<iovec> vector;
    vector.reserve(lines.size());
    for (std::string& line : lines) vector.push_back({line.data(), line.size()});
    if (::sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0) return;
  }
  fallback_.syslog(LOG_NOTICE_PRIORITY, std::string(audit::kIdentifier) + ": " + entry.text);
}

audit::Client ReadAuditClient(int socket_fd, std::int32_t pid, std::uint32_t uid, std::string admitted_by) {
  audit::Client client{pid, uid, {}, std::nullopt, std::move(admitted_by)};
  admission::PeerCalls& calls = admission::KernelPeerCalls();
  UniqueFd pidfd = calls.PeerPidfd(socket_fd);
  if (!pidfd) pidfd = calls.OpenPidfd(pid);
  if (!pidfd) return client;
  const UniqueFd dir = calls.OpenProcessDirectory(pid);
  if (!dir) return client;
  std::string executable(4096, '\0');
  const ssize_t length = ::readlinkat(dir.get(), "exe", executable.data(), executable.size());
  std::string stat;
  StatFields fields;
  const bool have_stat = ReadFileAt(dir.get(), "stat", stat) && ParseStat(stat, fields);
  // Still alive once both were read: the directory was this process's, not a reuse's.
  if (calls.SignalPidfd(pidfd.get(), 0) != 0) return client;
  if (length > 0) client.executable.assign(executable.data(), static_cast<std::size_t>(length));
  if (have_stat) client.start_time = fields.starttime;
  return client;
}

}  // namespace privhelper::linux_platform
