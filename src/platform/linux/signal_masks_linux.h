/*
 * Declares the signal mask operations that act on the platform-neutral SignalMask through the C
 * library's own calls.
 */
#pragma once

#include "platform/signal_mask.h"

namespace privhelper::linux_platform {

class LinuxSignalMasks final : public SignalMasks {
 public:
  int sigemptyset(SignalMask* set) override;
  int sigaddset(SignalMask* set, int signum) override;
  int pthread_sigmask(int how, const SignalMask* set, SignalMask* oldset) override;
};

}  // namespace privhelper::linux_platform
