// Fakes of the platform interfaces: they record the calls and return what a test sets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/messaging.h"
#include "platform/process_control.h"
#include "platform/runtime.h"
#include "platform/system_log.h"

namespace privhelper::testing {

class FakeLog final : public SystemLog {
 public:
  void syslog_notice(std::string_view line) override {
    std::lock_guard hold(lock_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard hold(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class FakeRuntime final : public ProcessRuntime {
 public:
  void sigaction_sigchld(void (*handler)(int)) override { child_handler = handler; }
  int waitpid_any_nohang() override {
    ++waitpid_calls;
    if (waitpid_results.empty()) return -1;
    const int pid = waitpid_results.front();
    waitpid_results.erase(waitpid_results.begin());
    return pid;
  }
  Timebase mach_timebase_info() override { return timebase; }
  void thread_policy_set(const TimeConstraintPolicy& policy) override { policies.push_back(policy); }
  void exit(int status) override {
    std::lock_guard hold(lock_);
    exits.push_back(status);
  }
  void pause_forever() override { ++pauses; }

  std::vector<int> exit_statuses() {
    std::lock_guard hold(lock_);
    return exits;
  }

  void (*child_handler)(int) = nullptr;
  std::vector<int> waitpid_results;
  int waitpid_calls = 0;
  Timebase timebase{1, 1};
  std::vector<TimeConstraintPolicy> policies;
  std::atomic<int> pauses{0};

 private:
  std::mutex lock_;
  std::vector<int> exits;
};

struct ProcessCall {
  std::string name;
  int a = 0, b = 0, c = 0;
  bool operator==(const ProcessCall&) const = default;
};

class FakeProcessControl final : public ProcessControl {
 public:
  int kill(int pid, int signal) override {
    calls.push_back({"kill", pid, signal, 0});
    return kill_result;
  }
  int setpriority(int which, int who, int priority) override {
    calls.push_back({"setpriority", which, who, priority});
    return setpriority_result;
  }
  int getpid() override { return own_pid; }

  std::vector<ProcessCall> calls;
  int kill_result = 0;
  int setpriority_result = 0;
  int own_pid = 4242;
};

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

 private:
  std::mutex lock_;
  std::vector<Reply> sent_;
};

class FakePeer final : public PeerConnection {
 public:
  explicit FakePeer(bool satisfies = true) : satisfies_(satisfies) {}

  bool SatisfiesCodeRequirement(std::string_view requirement) override {
    requirements_seen.emplace_back(requirement);
    return satisfies_;
  }
  void xpc_connection_set_event_handler(EventHandler handler) override { handler_ = std::move(handler); }
  void xpc_connection_resume() override { ++resumes; }
  void xpc_connection_cancel() override { ++cancels; }
  void xpc_connection_send_message(Reply reply) override { replies.sent_push(std::move(reply)); }

  // Delivers a request as the platform would: on this connection, id 1 wants a reply.
  void Deliver(Dictionary body, std::uint64_t id = 1) {
    Request request{id, std::move(body), &replies};
    handler_(*this, Event(std::move(request)));
  }
  void DeliverError() { handler_(*this, Event(ErrorEvent{})); }
  bool has_handler() const { return static_cast<bool>(handler_); }

  struct Replies final : Connection {
    void xpc_connection_send_message(Reply reply) override { sent_push(std::move(reply)); }
    void sent_push(Reply reply) { sent.push_back(std::move(reply)); }
    std::vector<Reply> sent;
  } replies;
  std::vector<std::string> requirements_seen;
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
