#include "platform/linux/audit_journal_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <vector>

#include "base/fd.h"
#include "platform/linux/peer_calls.h"
#include "platform/linux/proc_parse.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/system_log_linux.h"

namespace privhelper::linux_platform {

JournalAuditSink::JournalAuditSink(SystemLog& fallback, const std::string& journal_socket)
    : fallback_(fallback), journal_socket_(journal_socket), to_journal_(SyslogListensAt(journal_socket)) {
  if (to_journal_) socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A large entry is sent whole in one datagram where the journal takes it.
  const int buffer = 8 << 20;
  if (socket_) (void)::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
}

void JournalAuditSink::Write(const audit::Entry& entry) {
  if (to_journal_) {
    const std::string priority = std::to_string(LOG_NOTICE_PRIORITY);
    std::vector<JournalField> fields;
    fields.reserve(entry.fields.size() + 4);
    fields.emplace_back("MESSAGE", entry.text);
    fields.emplace_back("MESSAGE_ID", entry.message_id);
    fields.emplace_back("PRIORITY", priority);
    fields.emplace_back("SYSLOG_IDENTIFIER", audit::kIdentifier);
    for (const audit::Field& field : entry.fields) fields.emplace_back(field.name, field.value);
    if (SendJournalEntry(socket_.get(), journal_socket_, fields)) return;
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
