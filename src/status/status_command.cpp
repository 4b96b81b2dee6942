#include "status/status_command.h"

#include "service/reply_envelope.h"

namespace privhelper {
namespace {

std::string Counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

void HandleStatus(DaemonStatus& status, const Request& request, Connection& reply_connection) {
  ReplyEnvelope reply(request, reply_connection);
  if (!reply.has_reply()) return;
  Array connections;
  for (const ConnectionStatus& c : status.Connections()) {
    connections.emplace_back(Dictionary{{"pid", std::int64_t{c.pid}},
                                        {"uid", std::int64_t{c.uid}},
                                        {"executable", c.executable},
                                        {"admitted_by", c.admitted_by},
                                        {"grant", c.grant},
                                        {"polkit", c.polkit},
                                        {"served", static_cast<std::int64_t>(c.served)},
                                        {"denied", static_cast<std::int64_t>(c.denied)}});
  }
  Dictionary shares;
  for (const ShareStatus& s : status.Shares()) {
    shares.Append(s.resource, Dictionary{{"in_use", static_cast<std::int64_t>(s.in_use)},
                                         {"users_in_use", static_cast<std::int64_t>(s.users_in_use)}});
  }
  shares.Append("users_held", static_cast<std::int64_t>(status.UsersHeld()));
  Array files;
  for (const PolicyFileStatus& f : status.PolicyFiles()) {
    files.emplace_back(Dictionary{{"path", f.path}, {"state", f.state}});
  }
  reply.SetValue("status", Dictionary{{"summary", StatusLine(status.Summary())},
                                      {"connections", std::move(connections)},
                                      {"shares", std::move(shares)},
                                      {"policy_files", std::move(files)}});
  reply.Send();
}

std::string StatusLine(const StatusSummary& summary) {
  return Counted(summary.clients, "client", "clients") + " connected, " +
         Counted(summary.denials_last_minute, "denial", "denials") + " in the last minute, " +
         Counted(summary.tool_runs, "tool run", "tool runs") + " in flight";
}

}  // namespace privhelper
