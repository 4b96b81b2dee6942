// privhelper-power: the power sampler privhelperd starts for "powermetrics". Prints
// samples of CPU power, frequency and busy share in the format of docs/tools.md.
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/fd.h"
#include "power/power_sample.h"
#include "power/power_sources.h"

namespace {

bool WriteAllOut(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = privhelper::RetryEintr(
        [&] { return ::write(STDOUT_FILENO, text.data() + done, text.size() - done); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits until `deadline` (CLOCK_MONOTONIC); false as soon as standard output is a pipe
// whose reader has gone, so a run nobody reads ends mid-interval instead of at its
// next write.
bool WaitWhileReadFrom(const timespec& deadline) {
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::int64_t left_ns = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return true;
    const timespec left{static_cast<time_t>(left_ns / 1000000000LL), static_cast<long>(left_ns % 1000000000LL)};
    // No events asked: a pipe's write end reports POLLERR once its last reader closed.
    pollfd out{STDOUT_FILENO, 0, 0};
    const int ready = ::ppoll(&out, 1, &left, nullptr);
    if (ready > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace privhelper;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const power::ParsedArguments parsed = power::ParseArguments(args);
  if (parsed.kind == power::ParsedArguments::kHelp) {
    std::fputs(power::UsageText().c_str(), stdout);
    return 0;
  }
  if (parsed.kind == power::ParsedArguments::kError) {
    std::fprintf(stderr, "privhelper-power: %s\n%s", parsed.message.c_str(), power::UsageText().c_str());
    return 2;
  }
  const power::Options& options = parsed.options;
  privhelper::UniqueFd root = privhelper::OpenAt(AT_FDCWD, options.root.c_str(), O_RDONLY | O_DIRECTORY);
  if (!root) {
    std::fprintf(stderr, "privhelper-power: cannot open %s\n", options.root.c_str());
    return 1;
  }
  power::Snapshot previous = power::ReadSnapshot(root.get(), false);
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (std::int64_t number = 1; options.count <= 0 || number <= options.count; ++number) {
    // Absolute deadlines: the time spent reading does not add up over many samples.
    const std::int64_t ns = deadline.tv_nsec + (options.interval_ms % 1000) * 1000000;
    deadline.tv_sec += static_cast<time_t>(options.interval_ms / 1000 + ns / 1000000000);
    deadline.tv_nsec = ns % 1000000000;
    if (!WaitWhileReadFrom(deadline)) return 1;
    power::Snapshot current = power::ReadSnapshot(root.get(), true);
    if (!WriteAllOut(power::FormatSample(number, previous, current))) return 1;
    previous = std::move(current);
  }
  return 0;
}
