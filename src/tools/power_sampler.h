// "powermetrics": the power sampling tool started with its output on a pipe whose read
// end the reply carries. The helper never waits for it; the reaper collects it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/messaging.h"
#include "platform/child_processes.h"
#include "tools/tool_runs.h"

namespace privhelper {

// The interval in decimal, as "%d" writes it into 32 bytes.
std::string SampleIntervalText(std::int32_t interval);
// The tool's argument vector without its closing null entry.
std::vector<std::string> PowerSamplerArguments(std::int32_t interval);

// What a run gave: status 0 with the child and the helper's read end, or -1.
struct SamplerRun {
  std::int32_t status = -1;
  int pid = -1;
  DescriptorRef read_end;
};

// Tag, "result", then "pid" and "fd" only on success. The read end goes with the reply
// and is closed when the reply is released (or at once when no reply is wanted), so
// the helper holds no end of the pipe after the request.
void SendSamplerReply(const Request& request, Connection& reply_connection, SamplerRun run);

// Past the sender's or everyone's bound of tool runs nothing is started and "result" is
// 0, as when no child can be created; a sampler holds its run until it ends.
void HandlePowerMetrics(ChildProcesses& children, ToolRuns& runs, const std::string& sampler_path,
                        const Request& request, Connection& reply_connection);

}  // namespace privhelper
