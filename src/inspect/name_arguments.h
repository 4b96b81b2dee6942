// "pidname" and "arguments": a process's name and its argument block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/messaging.h"
#include "platform/process_records.h"
#include "platform/system_log.h"

namespace privhelper {

struct ProcessArguments {
  std::int32_t status = -1;             // 0 success, -1 failure
  std::unique_ptr<std::uint8_t[]> block;  // handed over on success only
  std::uint64_t length = 0;             // bytes the kernel reported
};

// One allocation of the system's maximum argument size; nothing stays allocated on
// failure.
ProcessArguments FetchProcessArguments(ProcessRecords& records, std::int32_t pid);

// The length of the argument block's part before its environment strings: argc, the
// executable path and its padding, and the argc arguments. A block that ends sooner
// is kept whole.
std::size_t LengthWithoutEnvironment(const std::uint8_t* block, std::size_t length);

void HandlePidName(ProcessRecords& records, const Request& request, Connection& reply_connection);
void HandleArguments(ProcessRecords& records, SystemLog& log, const Request& request,
                     Connection& reply_connection);

}  // namespace privhelper
