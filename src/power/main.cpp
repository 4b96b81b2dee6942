// privhelper-power: the power sampler privhelperd starts for "powermetrics". Prints
// samples of CPU power, frequency and busy share in the format of docs/tools.md.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/linux/sys.h"
#include "power/power_sample.h"
#include "power/power_sources.h"

namespace {

// A write may take only part of the text, so the loop resumes at `done`. A return of 0 counts as
// failure, because retrying it could spin forever.
bool WriteAllOut(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = privhelper::linux_platform::RetryEintr(
        [&] { return ::write(STDOUT_FILENO, text.data() + done, text.size() - done); });
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace privhelper;
  // With argc 0 there is no argument zero to skip, and argv + 1 would lie past argv + argc.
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
  linux_platform::UniqueFd root = linux_platform::OpenAt(AT_FDCWD, options.root.c_str(), O_RDONLY | O_DIRECTORY);
  if (!root) {
    std::fprintf(stderr, "privhelper-power: cannot open %s\n", options.root.c_str());
    return 1;
  }
  // The baseline needs no frequencies, since FormatSample takes them from the end snapshot.
  power::Snapshot previous = power::ReadSnapshot(root.get(), false);
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  for (std::int64_t number = 1; options.count <= 0 || number <= options.count; ++number) {
    // Absolute deadlines: the time spent reading does not add up over many samples.
    const std::int64_t ns = deadline.tv_nsec + (options.interval_ms % 1000) * 1000000;
    // Carries whole seconds out of the nanoseconds: 1500 ms added to a tv_nsec of 700000000 gives
    // ns = 1200000000, so tv_sec grows by 1 + 1 and tv_nsec becomes 200000000.
    deadline.tv_sec += static_cast<time_t>(options.interval_ms / 1000 + ns / 1000000000);
    deadline.tv_nsec = ns % 1000000000;
    // clock_nanosleep returns the error number itself. The deadline is absolute, so an interrupted
    // sleep restarts with the same arguments.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    power::Snapshot current = power::ReadSnapshot(root.get(), true);
    if (!WriteAllOut(power::FormatSample(number, previous, current))) return 1;
    // The end of one sample is the start of the next, so no energy or ticks fall between samples.
    previous = std::move(current);
  }
  return 0;
}
