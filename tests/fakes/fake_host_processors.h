// A scripted host: processors with a running state, refusals where a test asks for them,
// and a record of every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/host_processors.h"

namespace privhelper::testing {

// Plays a multiprocessor host in memory, so that code which starts and stops processors can be
// driven and then checked. Calls other than mach_host_self are appended to `calls` before their
// arguments are judged, so refused ones are recorded too. Access goes by ports: the host port
// yields the privileged port, that port yields the processor list, and the list's entries map back
// to indices into `running`. processor_start and processor_exit change `running`, and
// processor_info reports it. Keep the size of `running` fixed while a list is out, because a
// release is checked against it.
struct HostCall {
  std::string name;
  int index = -1;  // the processor's index, when the call names one
  bool operator==(const HostCall&) const = default;
};

class FakeHostProcessors final : public HostProcessors {
 public:
  // Processors 0..n-1, all running.
  explicit FakeHostProcessors(int processors = 8) : running(processors, 1) {}

  mach_port_t mach_host_self() override { return kHostPort; }

  kern_return_t host_get_special_port(mach_port_t host, int node, int which,
                                      mach_port_t* port) override {
    calls.push_back({"host_get_special_port"});
    if (host != kHostPort || node != kHostLocalNode || which != kHostPrivPort) {
      return kKernInvalidArgument;
    }
    if (special_port_status != kKernSuccess) return special_port_status;
    *port = kPrivPort;
    return kKernSuccess;
  }

  kern_return_t host_processors(mach_port_t host_priv, processor_array_t* list,
                                std::uint32_t* count) override {
    calls.push_back({"host_processors"});
    if (host_priv != kPrivPort) return kKernInvalidArgument;
    if (processors_status != kKernSuccess) return processors_status;
    *list = new processor_t[running.size()];
    for (std::size_t i = 0; i < running.size(); ++i) (*list)[i] = PortOf(static_cast<int>(i));
    *count = static_cast<std::uint32_t>(running.size());
    // Raised here and lowered by vm_deallocate, so a value above 0 at the end of a test means a
    // list was not given back.
    ++lists_out;
    return kKernSuccess;
  }

  kern_return_t vm_deallocate(processor_array_t list, std::uint32_t count) override {
    calls.push_back({"vm_deallocate"});
    // A wrong count is only tallied; the array is freed and success returned all the same, so a
    // test has to look at `bad_releases`.
    if (count != running.size()) ++bad_releases;
    delete[] list;
    --lists_out;
    return kKernSuccess;
  }

  kern_return_t processor_info(processor_t processor, int flavor, mach_port_t* host,
                               processor_basic_info* info, std::uint32_t* count) override {
    const int index = IndexOf(processor);
    calls.push_back({"processor_info", index});
    const processor_basic_info zero{};
    // The caller must pass the exact count and a record that is all zero bytes. A breach does not
    // fail the call, it only shows in `bad_info_requests`.
    if (flavor != kProcessorBasicInfo || *count != kProcessorBasicInfoCount ||
        std::memcmp(info, &zero, sizeof zero) != 0) {
      ++bad_info_requests;
    }
    if (index < 0 || unreadable.count(index) != 0) return kKernFailure;
    // Scribbles into the record, which the caller must not read on failure.
    info->running = running[index];
    info->slot_num = index;
    info->is_master = index == 0;
    *host = kHostPort;
    return kKernSuccess;
  }

  kern_return_t processor_start(processor_t processor) override {
    return Change(processor, "processor_start", 1);
  }
  kern_return_t processor_exit(processor_t processor) override {
    return Change(processor, "processor_exit", 0);
  }

  kern_return_t host_kernel_version(mach_port_t host, char* version) override {
    calls.push_back({"host_kernel_version"});
    if (host != kHostPort) return kKernInvalidArgument;
    // strncpy pads with zeros up to kKernelVersionSize, so the caller's buffer must have room for
    // that many bytes. It is filled even when the scripted status is a failure.
    std::strncpy(version, "Fake kernel", kKernelVersionSize);
    return kernel_version_status;
  }

  kern_return_t host_info(mach_port_t host, int flavor, host_basic_info* info,
                          std::uint32_t* count) override {
    calls.push_back({"host_info"});
    if (host != kHostPort || flavor != kHostBasicInfo || *count != kHostBasicInfoCount) {
      return kKernInvalidArgument;
    }
    // Written even when the call then fails: the caller must ignore it.
    *info = basic_info;
    return host_info_status;
  }

  // Indices named by calls of one kind, in call order.
  std::vector<int> Indices(const std::string& name) const {
    std::vector<int> out;
    for (const HostCall& call : calls) {
      if (call.name == name) out.push_back(call.index);
    }
    return out;
  }
  std::vector<int> Running() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i] != 0) out.push_back(static_cast<int>(i));
    }
    return out;
  }

  // Script.
  std::vector<std::int32_t> running;
  // Indices for which processor_info fails; starting and stopping them still works.
  std::set<int> unreadable;
  // Failed start or stop attempts before one succeeds, by index.
  std::map<int, int> failures;
  kern_return_t special_port_status = kKernSuccess;
  kern_return_t processors_status = kKernSuccess;
  kern_return_t kernel_version_status = kKernSuccess;
  kern_return_t host_info_status = kKernSuccess;
  host_basic_info basic_info{};

  // Record.
  std::vector<HostCall> calls;
  int lists_out = 0;
  int bad_releases = 0;
  int bad_info_requests = 0;

 private:
  static constexpr mach_port_t kHostPort = 0x103;
  static constexpr mach_port_t kPrivPort = 0x207;
  static processor_t PortOf(int index) { return 0x1000 + static_cast<processor_t>(index); }
  int IndexOf(processor_t port) const {
    // Signed 64-bit arithmetic lets a port below 0x1000 come out negative instead of wrapping.
    // With 8 processors, 0x1003 gives 3, while 0x1008 gives 8, which is out of range and becomes
    // -1.
    const auto index = static_cast<std::int64_t>(port) - 0x1000;
    return index >= 0 && index < static_cast<std::int64_t>(running.size()) ? static_cast<int>(index)
                                                                           : -1;
  }

  kern_return_t Change(processor_t processor, const char* name, std::int32_t state) {
    const int index = IndexOf(processor);
    calls.push_back({name, index});
    if (index < 0) return kKernInvalidArgument;
    // Starts and stops draw on the same budget per index. With failures[2] = 2, the first two
    // attempts on processor 2 fail and leave `running` as it was; the third changes it.
    auto failing = failures.find(index);
    if (failing != failures.end() && failing->second > 0) {
      --failing->second;
      return kKernFailure;
    }
    running[index] = state;
    return kKernSuccess;
  }
};

}  // namespace privhelper::testing
