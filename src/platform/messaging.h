// The message layer the core is served by: a listener, peer connections and their
// events, replies tied to requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/value.h"

namespace privhelper {

class Connection;
namespace audit {
class ConnectionAudit;
}

// The largest message body any connection carries. A reply is built within it from
// the start: one that grew past it could not be sent at all.
inline constexpr std::size_t kMaxMessageBody = 16u * 1024u * 1024u;

struct Reply {
  std::uint64_t reply_to = 0;
  Dictionary body;
};

struct Request {
  // 0 when the sender wants no reply.
  std::uint64_t id = 0;
  Dictionary body;
  // The connection the request arrived on; replies go there.
  Connection* remote = nullptr;
  // May the sender read other processes' environments? Asked by the one command whose
  // reply it shapes, once it has a block to send (a polkit question may be behind it);
  // none: yes. Without the `environment` set the argument blocks end after the arguments.
  std::function<bool()> environments;
};

// xpc_dictionary_create_reply: an empty reply tied to the request, or none when the
// sender wants no answer.
std::optional<Reply> xpc_dictionary_create_reply(const Request& request);

class Connection {
 public:
  virtual ~Connection() = default;
  // Queues the reply for the peer. A peer that has gone away loses it; the caller is
  // never told and never harmed.
  virtual void xpc_connection_send_message(Reply reply) = 0;
  // The effective user id the peer had when it connected, as the kernel recorded it.
  virtual std::uint32_t xpc_connection_get_euid() const = 0;
};

struct ErrorEvent {};
using Event = std::variant<ErrorEvent, Request>;

class PeerConnection : public Connection {
 public:
  using EventHandler = std::function<void(PeerConnection& peer, const Event& event)>;

  virtual void xpc_connection_set_event_handler(EventHandler handler) = 0;
  // Events start to flow; one at a time and in order.
  virtual void xpc_connection_resume() = 0;
  // Drops the peer; none of its events is delivered.
  virtual void xpc_connection_cancel() = 0;
};

// The address of the connection object: what the peer registry stores.
inline std::uint64_t PeerIdentity(const PeerConnection& peer) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&peer));
}

// Our own services for one peer, which no connection call stands for.
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  // Does the process behind the connection satisfy the client requirement the messaging
  // service was made with?
  virtual bool SatisfiesCodeRequirement() = 0;
  // May this peer use the command `key`? Asked before each command but "quit"; what it
  // was granted at admission holds until it closes. A denial is logged by the session.
  virtual bool CommandGranted(std::string_view /*key*/) { return true; }
  // Said before each command is served. A quick command's reply may be held back while
  // the peer's next request is already here, to leave together with the replies after
  // it; before any other command, whatever is held is sent. Nothing is held otherwise.
  virtual void BeginCommand(bool /*quick*/) {}
  // The connection's part of the audit trail; nothing when none is kept.
  virtual audit::ConnectionAudit* Audit() { return nullptr; }
};

// A new peer: its connection and its session, both valid while the connection lives.
struct NewPeer {
  PeerConnection* connection = nullptr;
  PeerSession* session = nullptr;
};

// A listener delivers new peers; anything else it reports is an error.
struct ListenerError {};
using ListenerEvent = std::variant<ListenerError, NewPeer>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void xpc_connection_set_event_handler(std::function<void(const ListenerEvent&)> handler) = 0;
  virtual void xpc_connection_resume() = 0;
};

class MessagingService {
 public:
  virtual ~MessagingService() = default;
  // None when the service cannot be registered.
  virtual std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view name) = 0;
  // Runs the main loop. With the real platform it never returns.
  virtual void dispatch_main() = 0;
};

}  // namespace privhelper
