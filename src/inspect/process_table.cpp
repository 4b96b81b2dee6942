#include "inspect/process_table.h"

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

void HandleTaskAllTable(ProcessRecords& records, const Request& request, Connection& reply_connection) {
  constexpr const char* kKey = "taskalltable";
  constexpr auto kRecord = static_cast<std::size_t>(PROC_PIDTASKALLINFO_SIZE);
  const Value* value = request.body.Find("pids");
  const Data* pids = value != nullptr ? value->get_if<Data>() : nullptr;
  // A view's rows leave out what only status holds: it is most of a row's cost.
  const bool view = ReadInt32(request.body, "view") != 0;
  const int flavor = view ? PROC_PIDTASKALLVIEW : PROC_PIDTASKALLBRIEF;
  ReplyEnvelope reply(request, reply_connection);
  if (pids == nullptr || pids->size() % 4 != 0 || pids->size() / 4 > kTablePidsPerRequest) {
    reply.SetTagAndResult(kKey, -1).Send();
    return;
  }
  Data rows(pids->size() / 4 * kRecord);
  std::size_t used = 0;
  for (std::size_t at = 0; at < pids->size(); at += 4) {
    const std::uint8_t* p = pids->data() + at;
    const std::uint32_t pid = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                              (std::uint32_t{p[3]} << 24);
    if (pid == 0 || pid > 0x7fffffff) continue;
    const int written = records.proc_pidinfo(static_cast<int>(pid), flavor, 0,
                                             rows.data() + used, PROC_PIDTASKALLINFO_SIZE);
    if (written == PROC_PIDTASKALLINFO_SIZE) used += kRecord;
  }
  rows.resize(used);
  reply.SetTagAndResult(kKey, 0).SetData(kKey, std::move(rows)).Send();
}

}  // namespace privhelper
