#include "platform/linux/messaging_linux.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/listening_socket.h"
#include "transport/frame_io.h"
#include "platform/linux/audit_journal_linux.h"
#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

using ListenerHandler = std::function<void(const ListenerEvent&)>;

// The connecting process's uid, as the kernel recorded it at connect.
std::optional<uid_t> PeerUid(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

// A blocking socket's own deadline for sends or receives that make no progress.
void SetSocketDeadline(int fd, int option, std::chrono::milliseconds deadline) {
  if (deadline.count() <= 0) return;
  timeval value{static_cast<time_t>(deadline.count() / 1000),
                static_cast<suseconds_t>((deadline.count() % 1000) * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// One accepted socket and the thread that serves it. The thread first hands the peer
// to the listener's handler (which judges it and resumes or cancels it), then reads
// its frames; it frees the connection after its last event. Nothing that happens on
// it, an exception included, reaches another connection or the process.
class LinuxPeerConnection final : public PeerConnection, public PeerSession {
 public:
  LinuxPeerConnection(int fd, LinuxMessagingService& service, const ListenerHandler& listener,
                      accounting::ConnectionTicket ticket)
      : fd_(fd), service_(service), listener_(listener), ticket_(std::move(ticket)) {}

  // Starts the peer's thread; false (the peer then still belongs to the caller) when
  // it cannot be started. pthread_create reports failure as a value.
  bool Start() {
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int created = ::pthread_create(&thread, &attributes, &LinuxPeerConnection::ThreadMain, this);
    ::pthread_attr_destroy(&attributes);
    return created == 0;
  }

  bool SatisfiesCodeRequirement() override {
    const PeerVerdict verdict = service_.AdmitPeer(fd_.get());
    grant_ = verdict.grant;
    pid_ = verdict.pid;
    uid_ = verdict.uid;
    if (!grant_.Empty() && service_.audit_trail() != nullptr) {
      audit_.emplace(*service_.audit_trail(), ReadAuditClient(fd_.get(), pid_, uid_, verdict.sources));
    }
    return !grant_.Empty();
  }

  audit::ConnectionAudit* Audit() override { return audit_ ? &*audit_ : nullptr; }

  bool CommandGranted(std::string_view key) override {
    if (grant_.IsAll() || grant_.Has(key)) return true;
    service_.ReportDenied(pid_, uid_, key);
    return false;
  }

  void xpc_connection_set_event_handler(EventHandler handler) override {
    handler_ = std::move(handler);
  }

  void xpc_connection_resume() override {
    if (state_ == State::kNew) state_ = State::kResumed;
  }

  void xpc_connection_cancel() override {
    if (state_ == State::kNew) state_ = State::kCancelled;
  }

  // A reply that cannot leave (the peer is gone, or the reply cannot be encoded) ends
  // the connection: the peer must not wait for it forever. A quick command's reply
  // waits while the next request is already here, and leaves with the replies after
  // it: one send and one wake-up of the peer for many replies. Replies sent from any
  // other thread, and replies with descriptors, leave at once with what is held.
  std::uint32_t xpc_connection_get_euid() const override { return ticket_.user()->uid(); }
  void xpc_connection_send_message(Reply reply) override {
    wire::Frame frame;
    frame.reply_to = reply.reply_to;
    frame.body = std::move(reply.body);
    std::lock_guard hold(send_lock_);
    wire::EncodedFrame& encoded = send_scratch_.encoded;
    if (!wire::EncodeFrame(frame, encoded)) {
      EndLocked();
      return;
    }
    // The encoding counts against the budget until it has left or is dropped.
    const auto in_flight = service_.accounting().TryCharge(ticket_.user(), accounting::Resource::kReplyBytes,
                                                           encoded.bytes.size());
    if (!in_flight) {
      EndLocked();
      return;
    }
    if (!encoded.fds.empty()) {
      // The descriptors go with their own frame's first byte: what is held leaves first.
      const bool sent = FlushBytesLocked(held_.size()) &&
                        wire::SendBytes(fd_.get(), encoded.bytes.data(), encoded.bytes.size(), encoded.fds);
      held_.clear();
      if (!sent) EndLocked();
    } else {
      const bool on_serving_thread = ::pthread_equal(::pthread_self(), serving_thread_) != 0;
      const bool fits = held_.size() + encoded.bytes.size() < kHeldLimit;
      if (fits) {
        held_.insert(held_.end(), encoded.bytes.begin(), encoded.bytes.end());
        if (!(may_hold_ && next_in_hand_ && on_serving_thread)) FlushLocked();
      } else {
        // A large reply leaves from where it was encoded: never a second copy of it.
        const bool sent = FlushBytesLocked(held_.size()) &&
                          wire::SendBytes(fd_.get(), encoded.bytes.data(), encoded.bytes.size());
        held_.clear();
        if (!sent) EndLocked();
      }
    }
    if (encoded.bytes.capacity() > wire::FrameScratch::kKeptCapacity) {
      std::vector<std::uint8_t>().swap(encoded.bytes);
    }
  }

  void BeginCommand(bool quick) override {
    std::lock_guard hold(send_lock_);
    may_hold_ = quick;
    if (!quick) FlushLocked();
  }

 private:
  enum class State { kNew, kResumed, kCancelled };

  static void* ThreadMain(void* self) {
    static_cast<LinuxPeerConnection*>(self)->Run();
    return nullptr;
  }

  void Run() {
    if (service_.hooks().on_thread_start) service_.hooks().on_thread_start();
    try {
      if (service_.hooks().open_session) session_ = service_.hooks().open_session(ticket_.user()->uid());
      listener_(ListenerEvent(NewPeer{this, this}));
    } catch (...) {
      state_ = State::kCancelled;
    }
    ticket_.EndPending();
    // A peer that was not resumed is closed before any of its frames is read.
    if (state_ == State::kResumed) Serve();
    delete this;
  }

  void Serve() {
    serving_thread_ = ::pthread_self();
    try {
      wire::FrameReader reader;
      for (;;) {
        // Nothing is held while this thread may wait for the peer.
        if (!reader.HasCompleteFrame()) Flush();
        wire::Frame frame;
        if (reader.Next(fd_.get(), frame) != wire::ReadStatus::kFrame) break;
        Request request;
        request.id = frame.id;
        request.body = std::move(frame.body);
        request.remote = this;
        request.environments = grant_.Holds(policy::CommandSet::kEnvironment);
        {
          std::lock_guard hold(send_lock_);
          next_in_hand_ = reader.HasCompleteFrame();
          may_hold_ = false;
        }
        if (session_) session_->BeginRequest();
        if (handler_) handler_(*this, Event(std::move(request)));
        if (session_) session_->EndRequest();
      }
    } catch (...) {
      // Out of memory, or anything else: this connection ends, nothing more.
    }
    try {
      {
        std::lock_guard hold(send_lock_);
        next_in_hand_ = may_hold_ = false;
      }
      Flush();
      if (handler_) handler_(*this, Event(ErrorEvent{}));
      if (audit_) audit_->End();
    } catch (...) {
    }
  }

  void Flush() {
    std::lock_guard hold(send_lock_);
    FlushLocked();
  }

  void FlushLocked() {
    if (!FlushBytesLocked(held_.size())) EndLocked();
    held_.clear();
    if (held_.capacity() > wire::FrameScratch::kKeptCapacity) std::vector<std::uint8_t>().swap(held_);
  }

  // Sends the first `count` held bytes; the caller drops them.
  bool FlushBytesLocked(std::size_t count) {
    return count == 0 || wire::SendBytes(fd_.get(), held_.data(), count);
  }

  // What is held is still sent where it can be; then the connection ends.
  void EndLocked() {
    (void)FlushBytesLocked(held_.size());
    held_.clear();
    (void)::shutdown(fd_.get(), SHUT_RDWR);
  }

  // Held replies are sent once they reach this size.
  static constexpr std::size_t kHeldLimit = 32 * 1024;

  UniqueFd fd_;
  LinuxMessagingService& service_;
  const ListenerHandler& listener_;
  accounting::ConnectionTicket ticket_;  // its place in the user's share, till it ends
  State state_ = State::kNew;
  std::unique_ptr<ConnectionSession> session_;
  EventHandler handler_;
  pthread_t serving_thread_{};
  std::mutex send_lock_;
  // Guarded by send_lock_:
  wire::FrameScratch send_scratch_;
  std::vector<std::uint8_t> held_;  // encoded replies not yet sent
  bool next_in_hand_ = false;       // a whole further request is already read
  bool may_hold_ = false;           // the command being served is quick
  // What admission granted, for the connection's life.
  policy::Grant grant_;
  std::int32_t pid_ = 0;
  std::uint32_t uid_ = 0;
  std::optional<audit::ConnectionAudit> audit_;
};

// Starts the connections' threads from a thread of the fair class. A thread created
// by the main thread, whose time-constraint policy is of a real-time class, keeps
// something of it although reset-on-fork makes it SCHED_OTHER: such connection threads
// moved between CPUs about 2.5 times as often, ran twice as long per request and
// halved the requests/s of 64 busy peers (docs/performance.md, "Many peers").
class ThreadStarter {
 public:
  explicit ThreadStarter(const ConnectionHooks& hooks) : hooks_(hooks) {}

  // The peer's thread is started here or later by the starter; a peer whose thread
  // cannot be started is freed.
  void Start(LinuxPeerConnection* peer) {
    if (Running()) {
      try {
        {
          std::lock_guard hold(lock_);
          queue_.push_back(peer);
        }
        queued_.notify_one();
        return;
      } catch (...) {
      }
    }
    if (!peer->Start()) delete peer;
  }

 private:
  // The starter thread, made the first time it is needed; false while it cannot be.
  bool Running() {
    if (running_) return true;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return false;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    running_ = ::pthread_create(&thread, &attributes, &ThreadStarter::ThreadMain, this) == 0;
    ::pthread_attr_destroy(&attributes);
    return running_;
  }

  static void* ThreadMain(void* self) {
    static_cast<ThreadStarter*>(self)->Run();
    return nullptr;
  }

  [[noreturn]] void Run() {
    if (hooks_.on_thread_start) hooks_.on_thread_start();
    for (;;) {
      LinuxPeerConnection* peer = nullptr;
      {
        std::unique_lock hold(lock_);
        queued_.wait(hold, [&] { return !queue_.empty(); });
        peer = queue_.front();
        queue_.pop_front();
      }
      if (!peer->Start()) delete peer;
    }
  }

  const ConnectionHooks& hooks_;
  bool running_ = false;  // the accepting thread's alone
  std::mutex lock_;
  std::condition_variable queued_;
  std::deque<LinuxPeerConnection*> queue_;  // guarded by lock_
};

}  // namespace

class LinuxListener final : public Listener {
 public:
  LinuxListener(int fd, LinuxMessagingService& service)
      : fd_(fd), service_(service), starter_(service.hooks()) {}

  void xpc_connection_set_event_handler(ListenerHandler handler) override {
    handler_ = std::move(handler);
  }
  void xpc_connection_resume() override { resumed_ = true; }

  [[noreturn]] void AcceptLoop() {
    for (;;) {
      if (!resumed_ || !handler_) {
        ::pause();
        continue;
      }
      UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        handler_(ListenerEvent(ListenerError{}));
        // Out of descriptors or memory: give the peers time to free some.
        (void)::poll(nullptr, 0, 50);
        continue;
      }
      // The ids are decided here, before any thread exists: a refused peer, or one over
      // a bound, costs one accept and one close. The rest of admission (the peer's
      // executable) runs on the peer's own thread, so a slow check stalls no other client.
      const admission::SocketDecision decision = service_.DecideBySocket(fd.get());
      if (decision == admission::SocketDecision::kRefused) continue;
      const bool pending = decision == admission::SocketDecision::kNeedsProcess;
      const std::optional<uid_t> uid = PeerUid(fd.get());
      if (!uid) continue;
      std::optional<accounting::ConnectionTicket> ticket = service_.gate().Admit(*uid, pending);
      if (!ticket) continue;
      const ConnectionLimits& limits = service_.limits();
      SetSocketDeadline(fd.get(), SO_SNDTIMEO, limits.send_deadline);
      SetSocketDeadline(fd.get(), SO_RCVTIMEO, limits.idle_deadline);
      LinuxPeerConnection* peer = nullptr;
      try {
        peer = new LinuxPeerConnection(fd.get(), service_, handler_, std::move(*ticket));
        fd.release();
      } catch (...) {
        continue;  // nothing was made: `fd` still owns the descriptor and closes it
      }
      starter_.Start(peer);
    }
  }

 private:
  UniqueFd fd_;
  LinuxMessagingService& service_;
  bool resumed_ = false;
  ListenerHandler handler_;
  ThreadStarter starter_;
};

LinuxMessagingService::LinuxMessagingService(std::string socket_dir, std::string_view requirement,
                                             SystemLog& log, ConnectionLimits limits,
                                             ConnectionHooks hooks)
    : socket_dir_(std::move(socket_dir)),
      log_(log),
      limits_(limits),
      hooks_(std::move(hooks)),
      gate_(accounting_, limits.pending_wait),
      admission_(requirement, log, accounting_, &ExecutableForLog) {
  accounting::SetConnectionLimits(accounting_, limits);
}

LinuxMessagingService::~LinuxMessagingService() = default;

bool LinuxMessagingService::Admit(int socket_fd) { return !AdmitPeer(socket_fd).grant.Empty(); }

PeerVerdict LinuxMessagingService::AdmitPeer(int socket_fd) {
  const auto rules = admission_.Rules();
  const auto peer = admission::ReadSocketPeer(socket_fd, policy::WantsGroups(*rules), admission::KernelPeerCalls());
  // Without ids nothing is pinned: the rules refuse before they would ask.
  const admission::SocketPeer none;
  SocketProcess process(socket_fd, peer ? *peer : none, digests_);
  const std::chrono::milliseconds timeout = polkit_timeout_;
  return admission_.Admit(*rules, admission::IdsOf(peer), process,
                          [timeout](const PolkitSubject& subject, std::string_view action, std::string* detail) {
                            return CheckPolkitAuthorization(subject, action, timeout, detail);
                          });
}

admission::SocketDecision LinuxMessagingService::DecideBySocket(int socket_fd) {
  const auto rules = admission_.Rules();
  const auto peer = admission::ReadSocketPeer(socket_fd, policy::WantsGroups(*rules), admission::KernelPeerCalls());
  return admission_.Decide(*rules, admission::IdsOf(peer));
}

std::unique_ptr<Listener> LinuxMessagingService::xpc_connection_create_mach_service(
    std::string_view name) {
  if (!admission_.BuiltInParses()) {
    log_.syslog(LOG_NOTICE_PRIORITY, "Client requirement does not parse: every client is refused.");
  }
  int fd = SocketFromSystemd();
  if (fd < 0) {
    std::string why;
    fd = BindListeningSocket(socket_dir_, std::string(name) + ".sock", why);
    if (fd < 0) {
      log_.syslog(LOG_NOTICE_PRIORITY, why);
      return nullptr;
    }
  }
  auto listener = std::make_unique<LinuxListener>(fd, *this);
  listener_ = listener.get();
  return listener;
}

void LinuxMessagingService::dispatch_main() {
  if (listener_ != nullptr) listener_->AcceptLoop();
  for (;;) ::pause();
}

}  // namespace privhelper::linux_platform
