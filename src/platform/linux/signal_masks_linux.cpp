/*
 * Runs each mask operation on a local sigset_t and copies the bytes back to the caller's
 * SignalMask only on success, so a failed call leaves that mask as it was.
 */
#include "platform/linux/signal_masks_linux.h"

#include <signal.h>

#include <cstring>

namespace privhelper::linux_platform {
namespace {

// Equal sizes let the memcpy calls below move a whole set without running past either object.
static_assert(sizeof(sigset_t) == sizeof(SignalMask::words));
static_assert(SIGCHLD_SIGNUM == SIGCHLD && SIG_BLOCK_HOW == SIG_BLOCK && SIG_SETMASK_HOW == SIG_SETMASK);

sigset_t ToSigset(const SignalMask& mask) {
  sigset_t set;
  std::memcpy(&set, mask.words.data(), sizeof(set));
  return set;
}

void FromSigset(const sigset_t& set, SignalMask& mask) {
  std::memcpy(mask.words.data(), &set, sizeof(set));
}

}  // namespace

int LinuxSignalMasks::sigemptyset(SignalMask* set) {
  sigset_t empty;
  const int rc = ::sigemptyset(&empty);
  if (rc == 0) FromSigset(empty, *set);
  return rc;
}

int LinuxSignalMasks::sigaddset(SignalMask* set, int signum) {
  sigset_t with = ToSigset(*set);
  const int rc = ::sigaddset(&with, signum);
  if (rc == 0) FromSigset(with, *set);
  return rc;
}

int LinuxSignalMasks::pthread_sigmask(int how, const SignalMask* set, SignalMask* oldset) {
  // The input is copied before the call, so `set` and `oldset` may be one object; a null `set`
  // only queries the current mask.
  const sigset_t in = set != nullptr ? ToSigset(*set) : sigset_t{};
  sigset_t old;
  ::sigemptyset(&old);
  const int rc = ::pthread_sigmask(how, set != nullptr ? &in : nullptr, oldset != nullptr ? &old : nullptr);
  if (rc == 0 && oldset != nullptr) FromSigset(old, *oldset);
  return rc;
}

}  // namespace privhelper::linux_platform
