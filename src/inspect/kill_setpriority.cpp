/*
 * Answers two commands by reading integers from the request, making at most one process-control
 * call and sending its outcome back in a single field.
 */
#include "inspect/kill_setpriority.h"

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

void HandleKill(ProcessControl& process, const Request& request, Connection& reply_connection) {
  const std::int32_t pid = ReadPid(request.body);
  const std::int32_t signal = ReadInt32(request.body, "signal");
  // Zero and negative pids would reach process groups or every process: never sent.
  const int outcome = pid <= 0 ? -1 : process.kill(pid, signal);
  ReplyEnvelope(request, reply_connection).SetInt64("kill", outcome).Send();
}

void HandleSetPriority(ProcessControl& process, const Request& request,
                       Connection& reply_connection) {
  const std::int32_t pid = ReadPid(request.body);
  const std::int32_t priority = ReadInt32(request.body, "priority");
  // The reply reduces the result to a word: 0 becomes "OK" and anything else "FAIL", so the client
  // never learns the error number.
  const int outcome = process.setpriority(PRIO_PROCESS_WHICH, pid, priority);
  ReplyEnvelope(request, reply_connection)
      .SetString("setpriority", outcome == 0 ? "OK" : "FAIL")
      .Send();
}

}  // namespace privhelper
