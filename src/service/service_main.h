// Start-up: child collection, priority, main-thread policy, the listener, and peer
// admission.
#pragma once

#include <string>

#include "platform/messaging.h"
#include "platform/process_control.h"
#include "platform/runtime.h"
#include "platform/system_log.h"
#include "service/peer_registry.h"
#include "service/request_dispatcher.h"

namespace privhelper {

struct ServiceSettings {
  std::string service_name;
};

struct ServicePlatform {
  MessagingService& messaging;
  ProcessRuntime& runtime;
  ProcessControl& process;
  SystemLog& log;
};

inline constexpr std::uint64_t kPolicyComputationNs = 5'000'000;
inline constexpr std::uint64_t kPolicyConstraintNs = 10'000'000;

// Nanoseconds to absolute time units: times denom, divided by numer, truncated.
std::uint32_t NanosecondsToAbsolute(std::uint64_t ns, Timebase timebase);
TimeConstraintPolicy MakeTimeConstraintPolicy(Timebase timebase);

// The child-exit handler: collects every ended child, never blocks, allocates nothing.
void ChildReaper(int signal_number);

class PeerAcceptor {
 public:
  PeerAcceptor(SystemLog& log, const RequestDispatcher& dispatcher)
      : log_(log), dispatcher_(dispatcher) {}
  void HandleEvent(const ListenerEvent& event) const;

 private:
  SystemLog& log_;
  const RequestDispatcher& dispatcher_;
};

// Returns 1 when the listener cannot be created (after exiting through the runtime);
// with the real platform it never returns otherwise.
int ServiceMain(int argc, char** argv, const ServiceSettings& settings, ServicePlatform& platform,
                PeerRegistry& registry, CommandTable commands);

}  // namespace privhelper
