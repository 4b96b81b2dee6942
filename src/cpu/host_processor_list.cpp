#include "cpu/host_processor_list.h"

namespace privhelper {

HostProcessorList::HostProcessorList(HostProcessors& host) : host_(host) {
  mach_port_t host_priv = 0;
  status_ = host_.host_get_special_port(host_.mach_host_self(), kHostLocalNode, kHostPrivPort,
                                        &host_priv);
  if (status_ != kKernSuccess) return;
  processor_array_t list = nullptr;
  std::uint32_t count = 0;
  status_ = host_.host_processors(host_priv, &list, &count);
  if (status_ != kKernSuccess) return;
  list_ = list;
  // A list with no memory behind it has no entries to read.
  count_ = list == nullptr ? 0 : count;
}

HostProcessorList::~HostProcessorList() {
  if (status_ == kKernSuccess && list_ != nullptr) host_.vm_deallocate(list_, count_);
}

}  // namespace privhelper
