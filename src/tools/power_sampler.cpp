#include "tools/power_sampler.h"

#include <cstdio>
#include <utility>

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

std::string SampleIntervalText(std::int32_t interval) {
  char text[32];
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

void PowerSampler(Spawning& spawning, const std::string& sampler_path, const Request& request,
                  Connection& reply_connection) {
  const std::vector<std::string> arguments =
      PowerSamplerArguments(ReadInt32(request.body, "sample_interval"));

  SamplerRun run;
  int fds[2] = {-1, -1};
  if (spawning.pipe(fds) == 0) {
    const int pid = spawning.fork_execv(sampler_path, arguments, fds[1], fds[0]);
    spawning.close(fds[1]);
    if (pid > 0) {
      run = SamplerRun{0, pid, Descriptor::Adopt(fds[0])};
    } else {
      spawning.close(fds[0]);
    }
  }
  SendSamplerReply(request, reply_connection, std::move(run));
}

}  // namespace privhelper
