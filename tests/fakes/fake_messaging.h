// The message layer without sockets: peers, a listener and a service that a test drives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messaging.h"

namespace privhelper::testing {

// A connection that keeps what is sent on it.
class RecordingConnection : public Connection {
 public:
  void xpc_connection_send_message(Reply reply) override {
    std::lock_guard hold(lock_);
    sent_.push_back(std::move(reply));
  }
  std::vector<Reply> sent() {
    std::lock_guard hold(lock_);
    return sent_;
  }
  std::uint32_t xpc_connection_get_euid() const override { return euid; }
  std::uint32_t euid = 0;

 private:
  std::mutex lock_;
  std::vector<Reply> sent_;
};

class FakePeer final : public PeerConnection, public PeerSession {
 public:
  explicit FakePeer(bool satisfies = true) : satisfies_(satisfies) {}

  bool SatisfiesCodeRequirement() override {
    ++admission_checks;
    return satisfies_;
  }
  bool CommandGranted(std::string_view key) override {
    for (const std::string& denied_key : denied) {
      if (denied_key == key) return false;
    }
    return true;
  }
  audit::ConnectionAudit* Audit() override { return audit; }
  void xpc_connection_set_event_handler(EventHandler handler) override { handler_ = std::move(handler); }
  void xpc_connection_resume() override { ++resumes; }
  void xpc_connection_cancel() override { ++cancels; }
  // What is sent on the peer itself; replies belong on the request's connection.
  void xpc_connection_send_message(Reply reply) override { sent_on_peer.push_back(std::move(reply)); }
  std::uint32_t xpc_connection_get_euid() const override { return 0; }

  // Delivers a request as the platform would: its connection is `replies`, id 1 wants
  // a reply.
  void Deliver(Dictionary body, std::uint64_t id = 1) {
    Request request{id, std::move(body), &replies};
    handler_(*this, Event(std::move(request)));
  }
  void DeliverError() { handler_(*this, Event(ErrorEvent{})); }
  bool has_handler() const { return static_cast<bool>(handler_); }
  // What a listener hands over for this peer.
  ListenerEvent AsNewPeer() { return ListenerEvent(NewPeer{this, this}); }

  // The connection requests arrive on.
  struct Replies final : Connection {
    void xpc_connection_send_message(Reply reply) override { sent.push_back(std::move(reply)); }
    std::uint32_t xpc_connection_get_euid() const override { return 0; }
    std::vector<Reply> sent;
  } replies;
  std::vector<Reply> sent_on_peer;
  std::vector<std::string> denied;  // commands outside this peer's grant
  audit::ConnectionAudit* audit = nullptr;
  int admission_checks = 0;
  int resumes = 0;
  int cancels = 0;

 private:
  bool satisfies_;
  EventHandler handler_;
};

class FakeListener final : public Listener {
 public:
  void xpc_connection_set_event_handler(std::function<void(const ListenerEvent&)> handler) override {
    handler_ = std::move(handler);
  }
  void xpc_connection_resume() override { ++resumes; }
  void Deliver(const ListenerEvent& event) { handler_(event); }
  bool has_handler() const { return static_cast<bool>(handler_); }
  int resumes = 0;

 private:
  std::function<void(const ListenerEvent&)> handler_;
};

class FakeMessaging final : public MessagingService {
 public:
  std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view name) override {
    names.emplace_back(name);
    if (!listener_available) return nullptr;
    auto listener = std::make_unique<FakeListener>();
    listener_ = listener.get();
    return listener;
  }
  // Runs the scenario while ServiceMain's objects are alive, then returns.
  void dispatch_main() override {
    ++dispatch_main_calls;
    if (during_main) during_main(*listener_);
  }

  bool listener_available = true;
  std::vector<std::string> names;
  int dispatch_main_calls = 0;
  std::function<void(FakeListener&)> during_main;

 private:
  FakeListener* listener_ = nullptr;
};

}  // namespace privhelper::testing
