// A thread's blocked signals, as pthread_sigmask sets them.
#pragma once

#include <array>
#include <cstdint>

namespace privhelper {

// A signal set as sigemptyset and sigaddset build it. Opaque to the core.
struct SignalMask {
  std::array<std::uint64_t, 16> words{};
  bool operator==(const SignalMask&) const = default;
};

// The child-exit signal, for sigaddset and sigaction.
inline constexpr int SIGCHLD_SIGNUM = 17;
// pthread_sigmask's `how`.
inline constexpr int SIG_BLOCK_HOW = 0;
inline constexpr int SIG_SETMASK_HOW = 2;

class SignalMasks {
 public:
  virtual ~SignalMasks() = default;
  // 0, or -1 with errno set.
  virtual int sigemptyset(SignalMask* set) = 0;
  virtual int sigaddset(SignalMask* set, int signum) = 0;
  // Changes the calling thread's mask as `how` says when `set` is given, and stores the
  // mask it had into `oldset` when that is given. 0, or an error number.
  virtual int pthread_sigmask(int how, const SignalMask* set, SignalMask* oldset) = 0;
};

}  // namespace privhelper
