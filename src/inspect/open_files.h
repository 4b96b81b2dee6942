// "pidfiles": a process's descriptors that refer to file-system objects, with paths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/messaging.h"
#include "platform/process_records.h"
#include "platform/system_log.h"

namespace privhelper {

class OpenFileLister {
 public:
  OpenFileLister(ProcessRecords& records, SystemLog& log) : records_(records), log_(log) {}

  void Handle(const Request& request, Connection& reply_connection);

 private:
  // The two lists of one request; appended to together only, so they never differ
  // in length. They stay within one message body, in memory and once encoded: an
  // entry that would pass the budget is not added, whole or in part.
  class Lists {
   public:
    // Room for the reply's other fields and the frame around it.
    static constexpr std::size_t kEnvelopeAllowance = 4096;
    static constexpr std::size_t kBudget = kMaxMessageBody - kEnvelopeAllowance;

    // What one entry may cost, held or encoded: its two list slots and the path's heap
    // block with the allocator's overhead in memory; on the wire a number of at most 9
    // bytes and a string header of at most 5, which the slots already outweigh.
    static constexpr std::size_t EntryCost(std::size_t path_length) {
      return 2 * sizeof(Value) + path_length + 16;
    }

    // False, and nothing added, when the entry does not fit.
    bool AppendOpenFile(std::int32_t fd, const char* path);
    Array TakeDescriptors() { return std::move(descriptors_); }
    Array TakePaths() { return std::move(paths_); }

   private:
    Array descriptors_;
    Array paths_;
    std::size_t used_ = 0;
  };

  void Scan(std::int32_t pid, Lists& lists);

  ProcessRecords& records_;
  SystemLog& log_;
};

void HandlePidFiles(ProcessRecords& records, SystemLog& log, const Request& request,
                    Connection& reply_connection);

}  // namespace privhelper
