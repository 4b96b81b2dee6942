// A complete client of privhelperd: the processes using the most memory, from one
// pipelined scan, with each one's command line. Build it against the installed library
// (see examples/CMakeLists.txt and docs/client.md):
//
//   largest_processes [--socket PATH] [COUNT]
//
// It prints "PID RSS_KIB THREADS NAME ARGS" lines, largest first. Names and arguments
// are whatever their processes chose, any bytes: escaped, each line stays one line and
// nothing reaches the terminal as a control. The daemon serves only the clients its
// build-time requirement names, so the program must be one of them.
#include <privhelper/client.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Exit statuses a script can tell apart.
int ExitStatus(privhelper::ErrorKind kind) {
  switch (kind) {
    case privhelper::ErrorKind::kCannotConnect: return 3;
    case privhelper::ErrorKind::kRefused: return 4;
    case privhelper::ErrorKind::kTimeout: return 5;
    default: return 1;
  }
}

int Fail(const privhelper::Error& error) {
  std::fprintf(stderr, "largest_processes: %s: %s\n", privhelper::ErrorKindName(error.kind),
               error.message.c_str());
  return ExitStatus(error.kind);
}

}  // namespace

int main(int argc, char** argv) {
  privhelper::ClientOptions options;  // the installed daemon's socket by default
  std::size_t count = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      options.socket_path = argv[++i];
    } else {
      count = static_cast<std::size_t>(std::strtoul(argv[i], nullptr, 10));
    }
  }

  privhelper::Result<privhelper::Client> client = privhelper::Client::Connect(options);
  if (!client) return Fail(client.error());

  // One task-all record per live process, requested on this one connection.
  privhelper::Result<std::vector<privhelper::TaskAllInfo>> records = client->ScanAll();
  if (!records) return Fail(records.error());
  std::sort(records->begin(), records->end(), [](const auto& a, const auto& b) {
    return a.taskinfo.resident_size > b.taskinfo.resident_size;
  });
  if (records->size() > count) records->resize(count);

  for (const privhelper::TaskAllInfo& record : *records) {
    std::string args;
    // Kernel threads have no argument block, and a process may end meanwhile: the
    // daemon's failure is an answer, not an error of the connection.
    privhelper::Result<privhelper::ArgumentBlock> block = client->Arguments(
        static_cast<std::int32_t>(record.pidinfo.pid));
    if (block) {
      for (const std::string& arg : block->arguments) {
        args += (args.empty() ? "" : " ") + privhelper::EscapeText(arg);
      }
    } else if (block.error().kind != privhelper::ErrorKind::kFailed &&
               block.error().kind != privhelper::ErrorKind::kNoSuchProcess) {
      return Fail(block.error());
    }
    std::printf("%u %llu %d %s %s\n", record.pidinfo.pid,
                static_cast<unsigned long long>(record.taskinfo.resident_size / 1024),
                record.taskinfo.threadnum, privhelper::EscapeText(record.pidinfo.comm.value).c_str(),
                args.c_str());
  }
  return 0;
}
