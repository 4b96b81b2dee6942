// "pidinfo", "rusage", "taskinfo", "taskallinfo", "regioninfo": one family of record
// queries whose members differ only in the data of kRecordMembers.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/messaging.h"
#include "platform/process_records.h"
#include "platform/system_log.h"

namespace privhelper {

struct RecordMember {
  enum class Call { kPidInfo, kRusage };
  std::string_view key;  // command key, data key, and the tag's suffix
  Call call;
  int flavor;
  std::uint64_t address;  // proc_pidinfo's third argument
  int record_size;
  bool logs_negative_pid;
};

inline constexpr std::array<RecordMember, 5> kRecordMembers = {{
    {"pidinfo", RecordMember::Call::kPidInfo, PROC_PIDTBSDINFO, 0, PROC_PIDTBSDINFO_SIZE, false},
    {"rusage", RecordMember::Call::kRusage, RUSAGE_INFO_V3, 0, RUSAGE_INFO_V3_SIZE, true},
    {"taskinfo", RecordMember::Call::kPidInfo, PROC_PIDTASKINFO, 0, PROC_PIDTASKINFO_SIZE, true},
    {"taskallinfo", RecordMember::Call::kPidInfo, PROC_PIDTASKALLINFO, 0,
     PROC_PIDTASKALLINFO_SIZE, true},
    {"regioninfo", RecordMember::Call::kPidInfo, PROC_PIDREGIONINFO, 0, PROC_PIDREGIONINFO_SIZE,
     true},
}};

class ProcessRecordQuery {
 public:
  ProcessRecordQuery(ProcessRecords& records, SystemLog& log) : records_(records), log_(log) {}
  void Handle(const RecordMember& member, const Request& request, Connection& reply_connection);

 private:
  ProcessRecords& records_;
  SystemLog& log_;
};

// The log line of a refused pid in the record and argument commands.
void LogInvalidPid(SystemLog& log, std::int32_t pid);

// Room for the largest record of the family.
inline constexpr int kLargestRecord = [] {
  int largest = 0;
  for (const RecordMember& member : kRecordMembers) {
    if (member.record_size > largest) largest = member.record_size;
  }
  return largest;
}();

}  // namespace privhelper
