// Keeps the messaging service's client policy in step with the policy files, and the
// accounting's owners of subordinate uids with /etc/subuid: loaded at start, and again
// on each SIGHUP on a thread of its own. A reload that cannot read a directory keeps
// the policy in force.
#pragma once

#include <vector>

#include "platform/linux/client_policy_files.h"
#include "platform/linux/messaging_linux.h"
#include "platform/system_log.h"

namespace privhelper::linux_platform {

// The rules of the loaded clients, each under its file's path.
std::vector<AdmissionRule> RulesOf(const LoadedPolicy& loaded);
// Each file's state, for the "status" command.
std::vector<PolicyFileStatus> FileStates(const LoadedPolicy& loaded);

class PolicyReloader {
 public:
  PolicyReloader(PolicyDirectories dirs, LinuxMessagingService& messaging, SystemLog& log)
      : dirs_(std::move(dirs)), messaging_(messaging), log_(log) {}

  // Loads the files (a failure leaves the built-in client alone) and logs what was
  // loaded; then installs the SIGHUP handler and starts the reloading thread. False
  // when the handler or thread cannot be set up (the policy loaded stays).
  bool Start();

 private:
  // Loads and applies; false (the previous policy kept) when a directory could not be read.
  bool Load(bool reload);

  PolicyDirectories dirs_;
  LinuxMessagingService& messaging_;
  SystemLog& log_;
};

}  // namespace privhelper::linux_platform
