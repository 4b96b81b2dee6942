#include "tools/power_sampler.h"

#include <cstdio>
#include <utility>

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

std::string SampleIntervalText(std::int32_t interval) {
  char text[32];
  // The longest value, -2147483648, takes 11 characters, so the text always fits; a failed
  // conversion would give an empty string.
  const int length = std::snprintf(text, sizeof(text), "%d", interval);
  return std::string(text, length > 0 ? static_cast<std::size_t>(length) : 0);
}

std::vector<std::string> PowerSamplerArguments(std::int32_t interval) {
  return {"powermetrics", "-s", "cpu_power", "--hide-cpu-duty-cycle",
          "-n",           "1",  "-i",        SampleIntervalText(interval)};
}

void SendSamplerReply(const Request& request, Connection& reply_connection, SamplerRun run) {
  ReplyEnvelope reply(request, reply_connection);
  reply.SetTagAndResult("powermetrics", run.status);
  if (run.status == 0) {
    reply.SetInt64("pid", run.pid).SetFd("fd", std::move(run.read_end));
  }
  reply.Send();
}

void HandlePowerMetrics(ChildProcesses& children, ToolRuns& runs, const std::string& sampler_path,
                        const Request& request, Connection& reply_connection) {
  const std::vector<std::string> arguments =
      PowerSamplerArguments(ReadInt32(request.body, "sample_interval"));

  SamplerRun run;
  std::optional<ToolRuns::Slot> slot = runs.Take(reply_connection.xpc_connection_get_euid());
  int fds[2] = {-1, -1};
  if (slot && children.pipe(fds) == 0) {
    // The tool writes into the pipe and holds no read end: that end is closed unless the
    // write end already replaced it as standard output.
    SpawnFileActions actions = {{SpawnFileAction::Kind::kDup2, fds[1], STDOUT_FILENO_FD}};
    if (fds[0] != STDOUT_FILENO_FD) actions.push_back({SpawnFileAction::Kind::kClose, fds[0]});
    int pid = -1;
    const int spawned = children.posix_spawn(&pid, sampler_path, actions, arguments);
    children.close(fds[1]);
    if (spawned == 0) {
      runs.HoldWhileRunning(std::move(*slot), pid);
      run = SamplerRun{0, pid, Descriptor::Adopt(fds[0])};
    } else {
      children.close(fds[0]);
    }
  }
  SendSamplerReply(request, reply_connection, std::move(run));
}

}  // namespace privhelper
