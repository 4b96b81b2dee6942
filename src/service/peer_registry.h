// The peers the service has heard from and not yet been told to leave. The service
// ends itself when a "quit" leaves this set empty.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/runtime.h"
#include "platform/system_log.h"

namespace privhelper {

class PeerRegistry {
 public:
  PeerRegistry(std::string service_name, SystemLog& log, ProcessRuntime& runtime);
  PeerRegistry(const PeerRegistry&) = delete;
  PeerRegistry& operator=(const PeerRegistry&) = delete;

  void AddPeer(std::uint64_t peer);
  void RemovePeer(std::uint64_t peer);
  std::uint64_t PeerCount();

  // Removes the peer, then counts in a second hold of the lock: a peer that registers
  // in between keeps the service alive. Returns true when the process goes on; with
  // the real platform it does not return otherwise.
  bool HandleQuit(std::uint64_t peer);

  // Exit-time teardown. Handlers may still be running, so the lock stays usable and
  // every later operation finds an empty, closed registry.
  void Teardown();

 private:
  const std::string service_name_;
  SystemLog& log_;
  ProcessRuntime& runtime_;
  std::mutex lock_;
  std::set<std::uint64_t> entries_;
  bool torn_down_ = false;
  std::atomic<bool> exiting_{false};
};

// The process's registry, made once: never freed, and torn down by exit-time teardown
// so handlers still running on peer threads while the process exits find it intact,
// empty and closed. Later calls return the same registry.
PeerRegistry& ProcessRegistry(std::string service_name, SystemLog& log, ProcessRuntime& runtime);

}  // namespace privhelper
