/*
 * Serves a whole family of record queries with one handler: the RecordMember passed in selects the
 * platform call, its flavor, the expected size and the reply key.
 */
#include "inspect/process_record_query.h"

#include <cstdio>
#include <cstring>

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

void LogInvalidPid(SystemLog& log, std::int32_t pid) {
  // The longest line, for -2147483648, takes 24 characters and a terminator, which fits.
  char line[32];
  std::snprintf(line, sizeof line, "Invalid PID: %d", pid);
  log.syslog(LOG_NOTICE_PRIORITY, line);
}

void ProcessRecordQuery::Handle(const RecordMember& member, const Request& request,
                                Connection& reply_connection) {
  const std::int32_t pid = ReadPid(request.body);
  if (IsRefusedPid(pid)) {
    if (member.logs_negative_pid) LogInvalidPid(log_, pid);
    ReplyEnvelope(request, reply_connection).SetTagAndResult(member.key, -1).Send();
    return;
  }

  std::uint8_t record[kLargestRecord];
  std::int32_t status;
  if (member.call == RecordMember::Call::kRusage) {
    // Bytes the platform leaves unwritten go out as zeros, not as old stack contents.
    std::memset(record, 0, sizeof record);
    status = records_.proc_pid_rusage(pid, member.flavor, record);
  } else {
    const int written =
        records_.proc_pidinfo(pid, member.flavor, member.address, record, member.record_size);
    // Only an exact size counts, so a partly filled record is never sent.
    status = written == member.record_size ? 0 : -1;
  }

  ReplyEnvelope reply(request, reply_connection);
  reply.SetTagAndResult(member.key, status);
  if (status == 0) reply.SetData(member.key, Data(record, record + member.record_size));
  reply.Send();
}

}  // namespace privhelper
