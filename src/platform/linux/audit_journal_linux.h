// The audit trail's Linux side: entries into the journal with their fields, and the
// client as the kernel knows it.
#pragma once

#include <string>

#include "audit/audit_trail.h"
#include "base/fd.h"
#include "platform/system_log.h"

namespace privhelper::linux_platform {

// One journal entry with SYSLOG_IDENTIFIER=privhelperd-audit, MESSAGE_ID and the entry's
// fields, where journald listens at `journal_socket` (decided at construction); else,
// and for an entry the journal refuses, the text prefixed with the identifier goes
// where the daemon's log goes.
class JournalAuditSink final : public audit::Sink {
 public:
  explicit JournalAuditSink(SystemLog& fallback,
                            const std::string& journal_socket = "/run/systemd/journal/socket");
  void Write(const audit::Entry& entry) override;
  bool to_journal() const { return to_journal_; }

 private:
  SystemLog& fallback_;
  const std::string journal_socket_;
  bool to_journal_;
  UniqueFd socket_;
};

// The admitted peer of `socket_fd`: pid and uid from admission, its executable and
// start time read through a pidfd, so a pid reused meanwhile names nobody (those two
// are then left unknown).
audit::Client ReadAuditClient(int socket_fd, std::int32_t pid, std::uint32_t uid, std::string admitted_by);

}  // namespace privhelper::linux_platform
