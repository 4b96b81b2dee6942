// The privileged host port and the processor list obtained through it, for one
// operation. The list is given back when the object goes, on every path.
#pragma once

#include <cstdint>

#include "platform/host_processors.h"

namespace privhelper {

class HostProcessorList {
 public:
  // Takes the privileged host port, then the processor list through it.
  explicit HostProcessorList(HostProcessors& host);
  ~HostProcessorList();
  HostProcessorList(const HostProcessorList&) = delete;
  HostProcessorList& operator=(const HostProcessorList&) = delete;

  // 0 when the list was received, otherwise the status of the call that refused.
  kern_return_t status() const { return status_; }
  std::uint32_t count() const { return count_; }
  bool IsValidIndex(std::int64_t index) const { return index >= 0 && index < count_; }
  // The port of the processor at a valid index.
  processor_t at(std::int64_t index) const { return list_[index]; }
  HostProcessors& host() const { return host_; }

 private:
  HostProcessors& host_;
  kern_return_t status_ = kKernFailure;
  processor_array_t list_ = nullptr;
  std::uint32_t count_ = 0;
};

}  // namespace privhelper
