#include "service/service_main.h"

#include <atomic>
#include <cerrno>

namespace privhelper {
namespace {

// A signal handler receives only the signal number, so ChildReaper finds its runtime here; null
// until ServiceMain stores one.
std::atomic<ProcessRuntime*> g_reaper_runtime{nullptr};

}  // namespace

std::uint32_t NanosecondsToAbsolute(std::uint64_t ns, Timebase timebase) {
  if (timebase.numer == 0) return 0;
  // With numer 125 and denom 3, 5,000,000 ns becomes 15,000,000 / 125 = 120,000 units. Multiplying
  // first keeps the precision an early division would lose.
  return static_cast<std::uint32_t>(ns * timebase.denom / timebase.numer);
}

TimeConstraintPolicy MakeTimeConstraintPolicy(Timebase timebase) {
  TimeConstraintPolicy policy;
  policy.period = 0;
  policy.computation = NanosecondsToAbsolute(kPolicyComputationNs, timebase);
  policy.constraint = NanosecondsToAbsolute(kPolicyConstraintNs, timebase);
  policy.preemptible = 0;
  return policy;
}

void ChildReaper(int /*signal_number*/) {
  ProcessRuntime* runtime = g_reaper_runtime.load(std::memory_order_acquire);
  if (runtime == nullptr) return;
  // Runs in signal context: the interrupted code's errno is kept.
  const int saved_errno = errno;
  // Pending signals of one kind merge, so one delivery can stand for several ended children. The
  // loop stops at 0, when the remaining children still run, or at -1, as when no child is left.
  while (runtime->waitpid(-1, nullptr, WNOHANG_OPTIONS) > 0) {
  }
  errno = saved_errno;
}

void PeerAcceptor::HandleEvent(const ListenerEvent& event) const {
  const NewPeer* new_peer = std::get_if<NewPeer>(&event);
  // Not a peer: nothing to serve.
  if (new_peer == nullptr || new_peer->connection == nullptr || new_peer->session == nullptr) return;
  PeerConnection& peer = *new_peer->connection;
  PeerSession& session = *new_peer->session;
  if (!session.SatisfiesCodeRequirement()) {
    peer.xpc_connection_cancel();
    return;
  }
  log_.syslog(LOG_NOTICE_PRIORITY, "Configuring message event handler for helper.");
  const RequestDispatcher& dispatcher = dispatcher_;
  peer.xpc_connection_set_event_handler(
      [&dispatcher, &session, registered = false](PeerConnection& from, const Event& peer_event) mutable {
        dispatcher.HandleEvent(from, session, peer_event, registered);
      });
  peer.xpc_connection_resume();
}

int ServiceMain(int argc, char** argv, const ServiceSettings& settings, ServicePlatform& platform,
                PeerRegistry& registry, CommandTable commands) {
  // Stored before the handler is installed, so a child that ends right afterwards finds a runtime
  // to be collected with.
  g_reaper_runtime.store(&platform.runtime, std::memory_order_release);
  // Fails only for a signal number or handler that is not valid: not for these.
  (void)platform.runtime.sigaction(SIGCHLD_SIGNUM, &ChildReaper);

  const char* program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
  platform.log.syslog(LOG_NOTICE_PRIORITY, std::string("Starting: ") + program);

  platform.process.setpriority(PRIO_PROCESS_WHICH, platform.process.getpid(), -5);
  // Without the policy (a kernel that refuses it) the daemon runs as any thread does.
  Timebase timebase;
  (void)platform.runtime.mach_timebase_info(&timebase);
  (void)platform.runtime.thread_policy_set(MakeTimeConstraintPolicy(timebase));

  std::unique_ptr<Listener> listener =
      platform.messaging.xpc_connection_create_mach_service(settings.service_name);
  if (!listener) {
    platform.log.syslog(LOG_NOTICE_PRIORITY, "Failed to create service.");
    platform.runtime.exit(1);
    return 1;
  }
  platform.log.syslog(LOG_NOTICE_PRIORITY, "Configuring connection event handler for helper");

  const RequestDispatcher dispatcher(registry, commands);
  const PeerAcceptor acceptor(platform.log, dispatcher);
  listener->xpc_connection_set_event_handler(
      [&acceptor](const ListenerEvent& event) { acceptor.HandleEvent(event); });
  listener->xpc_connection_resume();
  platform.messaging.dispatch_main();
  return 0;
}

}  // namespace privhelper
