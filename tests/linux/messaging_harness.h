// The real Linux message layer served in the test process: one listener on a socket in
// a private directory, accepting on a thread of its own for the life of the binary
// (its loop never returns). Each test sets what happens to the peers it accepts.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_connection.h"
#include "fakes/fake_system_log.h"
#include "platform/linux/messaging_linux.h"

namespace privhelper::testing {

class InProcessDaemon {
 public:
  // Runs on the peer's own thread, as the listener's handler does in the daemon.
  using Acceptor = std::function<void(PeerConnection& peer, PeerSession& session)>;

  // Admits the test process's own uid; bounds no test reaches.
  static InProcessDaemon& Get() {
    // Outlives its thread.
    static InProcessDaemon* const daemon =
        new InProcessDaemon("uid " + std::to_string(::geteuid()), {64, 64});
    return *daemon;
  }

  // Admits members of group 65534 running the test executable (so the executable is
  // checked on the peer's thread), with small bounds: two connections, one of them
  // being judged. Root is held to its connections alone for pending places: the bound
  // is shown with another user's peers.
  static InProcessDaemon& Bounded() {
    static InProcessDaemon* const daemon = new InProcessDaemon(
        "group 65534 and exe \"" + OwnExecutable() + "\"", {2, 1});
    return *daemon;
  }

  // Admits members of group 65534 (root joins it for the tests), with fair shares: six
  // connections, two kept for root, two for each other user.
  static InProcessDaemon& Shares() {
    static InProcessDaemon* const daemon = new InProcessDaemon(
        "group 65534", {.connections = 6,
                        .pending = 6,
                        .per_uid_connections = 2,
                        .per_uid_pending = 2,
                        .root_reserved = 2});
    return *daemon;
  }

  // Admits the test process's own uid, with short deadlines and a reply budget of 1 MiB.
  static InProcessDaemon& Deadlines() {
    static InProcessDaemon* const daemon = new InProcessDaemon(
        "uid " + std::to_string(::geteuid()), {.connections = 64,
                                               .pending = 64,
                                               .send_deadline = std::chrono::milliseconds(300),
                                               .idle_deadline = std::chrono::milliseconds(500),
                                               .reply_bytes = {.total = 1024 * 1024}});
    return *daemon;
  }

  // Admits members of group 65534 (a test's threads join it), with a send deadline of
  // 1 s, a reply budget of 1 MiB, and small shares of request bytes: 3 MiB a user,
  // 7 MiB in all, 2.5 MiB of it kept for root.
  static InProcessDaemon& Ends() {
    constexpr std::uint64_t kKib = 1024;
    static InProcessDaemon* const daemon = new InProcessDaemon(
        "group 65534", {.connections = 64,
                        .pending = 64,
                        .send_deadline = std::chrono::milliseconds(1000),
                        .reply_bytes = {.total = 1024 * kKib},
                        .request_bytes = {.total = 7 * 1024 * kKib,
                                          .per_user = 3 * 1024 * kKib,
                                          .root_reserve = 2560 * kKib}});
    return *daemon;
  }

  // Admits the test process's own uid; each connection's thread opens a session
  // through `hooks`.
  static InProcessDaemon& WithHooks(linux_platform::ConnectionHooks hooks) {
    static InProcessDaemon* const daemon =
        new InProcessDaemon("uid " + std::to_string(::geteuid()), {64, 64}, std::move(hooks));
    return *daemon;
  }

  const std::string& socket_path() const { return socket_path_; }
  bool up() const { return listener_ != nullptr; }
  FakeLog& log() { return log_; }
  linux_platform::LinuxMessagingService& service() { return service_; }

  void SetAcceptor(Acceptor acceptor) {
    std::lock_guard hold(lock_);
    acceptor_ = std::make_shared<const Acceptor>(std::move(acceptor));
  }

  // Admits by the requirement and hands the peer's events to `handler`.
  void ServeWith(PeerConnection::EventHandler handler) {
    SetAcceptor([this, handler = std::move(handler)](PeerConnection& peer, PeerSession& session) {
      if (!session.SatisfiesCodeRequirement()) {
        peer.xpc_connection_cancel();
        return;
      }
      peer.xpc_connection_set_event_handler(handler);
      peer.xpc_connection_resume();
    });
  }

  std::unique_ptr<client::DaemonConnection> Connect() {
    std::string error;
    return client::DaemonConnection::Connect(socket_path_, error);
  }

 private:
  InProcessDaemon(std::string requirement, linux_platform::ConnectionLimits limits,
                  linux_platform::ConnectionHooks hooks = {})
      : requirement_(std::move(requirement)),
        service_(MakeDirectory(), requirement_, log_, limits, std::move(hooks)) {
    listener_ = service_.xpc_connection_create_mach_service("harness");
    if (!listener_) return;
    socket_path_ = directory_ + "/harness.sock";
    listener_->xpc_connection_set_event_handler([this](const ListenerEvent& event) {
      const NewPeer* peer = std::get_if<NewPeer>(&event);
      if (peer == nullptr) return;
      std::shared_ptr<const Acceptor> acceptor;
      {
        std::lock_guard hold(lock_);
        acceptor = acceptor_;
      }
      if (acceptor) {
        (*acceptor)(*peer->connection, *peer->session);
      } else {
        peer->connection->xpc_connection_cancel();
      }
    });
    listener_->xpc_connection_resume();
    std::thread([this] { service_.dispatch_main(); }).detach();
  }

  static std::string OwnExecutable() {
    char* resolved = ::realpath("/proc/self/exe", nullptr);
    if (resolved == nullptr) return "";
    std::string path = resolved;
    ::free(resolved);
    return path;
  }

  // A private directory from mkdtemp: root's, mode 0700. Removed, with its socket, as
  // the process exits: the daemon lives as long as the process, and each test is a
  // process of its own.
  std::string MakeDirectory() {
    char name[] = "/tmp/privhelper-harness-XXXXXX";
    if (::mkdtemp(name) != nullptr) directory_ = name;
    if (!directory_.empty()) RemoveAtExit(directory_);
    return directory_;
  }

  static void RemoveAtExit(const std::string& directory) {
    static std::mutex lock;
    static auto* const directories = new std::vector<std::string>;
    std::lock_guard hold(lock);
    if (directories->empty()) {
      std::atexit([] {
        std::error_code ignored;
        for (const std::string& each : *directories) std::filesystem::remove_all(each, ignored);
      });
    }
    directories->push_back(directory);
  }

  std::string directory_;
  std::string requirement_;
  FakeLog log_;
  linux_platform::LinuxMessagingService service_;
  std::unique_ptr<Listener> listener_;
  std::string socket_path_;
  std::mutex lock_;
  std::shared_ptr<const Acceptor> acceptor_;
};

}  // namespace privhelper::testing
