// Fake of the signal-mask interface: sets are built for real, in the Linux layout; each
// pthread_sigmask call is recorded in the shared journal as (how, the set's first word
// or -1 when none, whether the old mask was asked for), and the old mask is the one a
// test sets.
#pragma once

#include <cerrno>

#include "fakes/spawn_calls.h"
#include "platform/signal_mask.h"

namespace privhelper::testing {

class FakeSignalMasks final : public SignalMasks {
 public:
  explicit FakeSignalMasks(SpawnCalls& journal) : calls(journal) {}

  int sigemptyset(SignalMask* set) override {
    *set = SignalMask{};
    return 0;
  }
  int sigaddset(SignalMask* set, int signum) override {
    if (signum < 1 || signum > 64 * static_cast<int>(set->words.size())) return (errno = EINVAL, -1);
    set->words[static_cast<std::size_t>(signum - 1) / 64] |= std::uint64_t{1} << ((signum - 1) % 64);
    return 0;
  }
  int pthread_sigmask(int how, const SignalMask* set, SignalMask* oldset) override {
    calls.push_back({"pthread_sigmask",
                     {},
                     {how, set != nullptr ? static_cast<long>(set->words[0]) : -1, oldset != nullptr}});
    if (oldset != nullptr) *oldset = mask_before;
    return 0;
  }

  SpawnCalls& calls;
  SignalMask mask_before{};
};

}  // namespace privhelper::testing
