// "taskalltable": the brief taskallinfo record of many processes in one reply, for a
// view that shows a whole table every second or so.
#pragma once

#include <cstddef>

#include "platform/messaging.h"
#include "platform/process_records.h"

namespace privhelper {

// Pids one request may ask for: the reply stays under a quarter of a megabyte.
inline constexpr std::size_t kTablePidsPerRequest = 1024;

// "pids" holds the pids as 32-bit little-endian integers. The reply's "taskalltable"
// holds, in the order asked, the PROC_PIDTASKALLBRIEF record of each process read; a
// pid below 1, or one whose process is gone, has none. With "view" not 0 (read as any
// integer argument) each record is a live view's row, PROC_PIDTASKALLVIEW. "result" is
// 0 (status -1) when "pids" is missing, not whole integers, or longer than
// kTablePidsPerRequest.
void HandleTaskAllTable(ProcessRecords& records, const Request& request, Connection& reply_connection);

}  // namespace privhelper
