// "pidfiles": a process's descriptors that refer to file-system objects, with paths.
#pragma once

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
  // in length.
  class Lists {
   public:
    void AppendOpenFile(std::int32_t fd, const char* path);
    Array TakeDescriptors() { return std::move(descriptors_); }
    Array TakePaths() { return std::move(paths_); }

   private:
    Array descriptors_;
    Array paths_;
  };

  void Scan(std::int32_t pid, Lists& lists);

  ProcessRecords& records_;
  SystemLog& log_;
};

void HandlePidFiles(ProcessRecords& records, SystemLog& log, const Request& request,
                    Connection& reply_connection);

}  // namespace privhelper
