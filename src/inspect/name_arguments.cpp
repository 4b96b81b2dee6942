#include "inspect/name_arguments.h"

#include <algorithm>
#include <new>

#include "inspect/process_record_query.h"
#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

namespace {
constexpr std::uint32_t kNameCapacity = 255;
}  // namespace

void HandlePidName(ProcessRecords& records, const Request& request, Connection& reply_connection) {
  char name[kNameCapacity + 1] = {};
  const std::int32_t pid = ReadPid(request.body);
  // Stays empty for a refused pid, a failed lookup or a zero-length name, so the client cannot
  // tell these apart.
  const char* text = "";
  if (!IsRefusedPid(pid)) {
    int n = records.proc_name(pid, name, kNameCapacity);
    // A platform that overstates the length must not move the terminator out of bounds.
    if (n > static_cast<int>(kNameCapacity)) n = kNameCapacity;
    // The buffer has 256 bytes, so a reported length of 300 is cut to 255 and the terminator lands
    // on the last byte.
    if (n >= 0) name[n] = '\0';
    if (n > 0) text = name;
  }
  ReplyEnvelope(request, reply_connection).SetString("reply_pidname", text).Send();
}

ProcessArguments FetchProcessArguments(ProcessRecords& records, std::int32_t pid) {
  ProcessArguments out;
  std::int32_t argmax = 0;
  std::size_t length = sizeof argmax;
  const int argmax_name[2] = {CTL_KERN, KERN_ARGMAX};
  if (records.sysctl(argmax_name, 2, &argmax, &length) == -1) return out;

  const std::int64_t capacity = argmax;
  if (capacity <= 0) return out;  // an allocation of that size cannot succeed
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]);
  if (!block) return out;

  const int args_name[3] = {CTL_KERN, KERN_PROCARGS2, pid};
  // Set again because the first call used it for the size of argmax; it carries the room in and
  // the byte count out.
  length = static_cast<std::size_t>(capacity);
  if (records.sysctl(args_name, 3, block.get(), &length) == -1) return out;

  // Reached only after both sysctls succeeded, so every earlier return keeps the status of -1 and
  // a null block.
  out.status = 0;
  out.block = std::move(block);
  // A platform that overstates the count must not make the reply read past the block.
  out.length = length < static_cast<std::size_t>(capacity) ? length : static_cast<std::size_t>(capacity);
  return out;
}

std::size_t LengthWithoutEnvironment(const std::uint8_t* block, std::size_t length) {
  if (length < 4) return length;
  const std::int32_t argc = static_cast<std::int32_t>(
      std::uint32_t{block[0]} | (std::uint32_t{block[1]} << 8) | (std::uint32_t{block[2]} << 16) |
      (std::uint32_t{block[3]} << 24));
  auto past_string = [&](std::size_t at) {
    while (at < length && block[at] != 0) ++at;
    return at < length ? at + 1 : length;
  };
  std::size_t at = past_string(4);
  at = std::min((at + 7) / 8 * 8, length);
  for (std::int32_t i = 0; i < argc && at < length; ++i) at = past_string(at);
  return at;
}

void HandleArguments(ProcessRecords& records, SystemLog& log, const Request& request,
                     Connection& reply_connection) {
  const std::int32_t pid = ReadPid(request.body);
  if (IsRefusedPid(pid)) {
    LogInvalidPid(log, pid);
    ReplyEnvelope(request, reply_connection).SetTagAndResult("arguments", -1).Send();
    return;
  }
  ProcessArguments arguments = FetchProcessArguments(records, pid);
  ReplyEnvelope reply(request, reply_connection);
  reply.SetTagAndResult("arguments", arguments.status);
  if (arguments.status == 0) {
    const std::size_t kept = !request.environments || request.environments()
                                 ? arguments.length
                                 : LengthWithoutEnvironment(arguments.block.get(), arguments.length);
    reply.SetData("arguments", Data(arguments.block.get(), arguments.block.get() + kept));
  }
  reply.Send();
}

}  // namespace privhelper
