#include "service/peer_registry.h"

#include <cstdlib>
#include <utility>

namespace privhelper {

PeerRegistry::PeerRegistry(std::string service_name, SystemLog& log, ProcessRuntime& runtime)
    : service_name_(std::move(service_name)), log_(log), runtime_(runtime) {}

void PeerRegistry::AddPeer(std::uint64_t peer) {
  std::lock_guard hold(lock_);
  if (!torn_down_) entries_.insert(peer);
}

void PeerRegistry::RemovePeer(std::uint64_t peer) {
  std::lock_guard hold(lock_);
  entries_.erase(peer);
}

std::uint64_t PeerRegistry::PeerCount() {
  std::lock_guard hold(lock_);
  return entries_.size();
}

bool PeerRegistry::HandleQuit(std::uint64_t peer) {
  RemovePeer(peer);
  if (PeerCount() != 0) return true;
  // Two last quits can both count zero; only the first writes the line and exits, the
  // other waits for the exit instead of running exit-time teardown a second time.
  if (exiting_.exchange(true)) {
    // pause ends only with -1, after a signal handler (the reaper) ran: the wait goes on
    // until the exit ends the process.
    while (runtime_.pause() == -1) {
    }
    return false;
  }
  log_.syslog(LOG_NOTICE_PRIORITY, service_name_ + " will exit.");
  runtime_.exit(0);
  return false;
}

void PeerRegistry::Teardown() {
  std::lock_guard hold(lock_);
  torn_down_ = true;
  entries_.clear();
}

namespace {
PeerRegistry* g_process_registry = nullptr;
void TeardownProcessRegistry() { g_process_registry->Teardown(); }
}  // namespace

PeerRegistry& ProcessRegistry(std::string service_name, SystemLog& log, ProcessRuntime& runtime) {
  static PeerRegistry* const registry = [&] {
    g_process_registry = new PeerRegistry(std::move(service_name), log, runtime);
    std::atexit(&TeardownProcessRegistry);
    return g_process_registry;
  }();
  return *registry;
}

}  // namespace privhelper
