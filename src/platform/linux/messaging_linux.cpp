#include "platform/linux/messaging_linux.h"

#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/listening_socket.h"
#include "platform/linux/runtime_linux.h"
#include "platform/linux/serving_pace.h"
#include "platform/linux/slot_stack.h"
#include "transport/frame_io.h"
#include "platform/linux/audit_journal_linux.h"
#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

using ListenerHandler = std::function<void(const ListenerEvent&)>;

// A detached thread running `main(argument)`; false when none could be made
// (pthread_create reports failure as a value).
bool StartDetached(void* (*main)(void*), void* argument) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Made by the accepting thread too: the new one never takes the termination signal.
  sigset_t mask;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigaddset(&mask, kTerminationSignal) == 0) {
    (void)::pthread_attr_setsigmask_np(&attributes, &mask);
  }
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, main, argument) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

// A spinning thread's hint to the CPU (and a hypervisor) that it waits.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

// How long the daemon has had no connection before it gives back what their threads freed.
constexpr std::chrono::milliseconds kQuietBeforeRelease{1000};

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
                      accounting::ConnectionTicket ticket, std::optional<admission::SocketPeer> socket_peer)
      : fd_(fd),
        service_(service),
        listener_(listener),
        ticket_(std::move(ticket)),
        socket_peer_(std::move(socket_peer)) {}

  // A peer is known by its connection's address: a client that comes back finds the
  // place its last connection left, however the allocator's state changed meanwhile.
  static void* operator new(std::size_t size);
  static void operator delete(void* slot) noexcept;

  // Starts the peer's thread; false (the peer then still belongs to the caller) when
  // it cannot be started. pthread_create reports failure as a value.
  bool Start() { return StartDetached(&LinuxPeerConnection::ThreadMain, this); }

  ~LinuxPeerConnection() override {
    if (live_) service_.RemoveLive(live_at_);
  }

  bool SatisfiesCodeRequirement() override {
    const PeerVerdict verdict = service_.AdmitPeer(fd_.get(), socket_peer_);
    grant_ = policy::ConnectionGrant(verdict);
    pid_ = verdict.pid;
    uid_ = verdict.uid;
    if (verdict.grant.Empty()) return false;
    if (service_.audit_trail() != nullptr) {
      audit_.emplace(*service_.audit_trail(), ReadAuditClient(fd_.get(), pid_, uid_, verdict.sources));
    }
    auto live = std::make_shared<LiveConnection>();
    live->status.pid = pid_;
    live->status.uid = uid_;
    // The audit's read was checked against the pidfd: the status takes it, and reads
    // /proc again only without it.
    const bool audited = audit_ && !audit_->client().executable.empty();
    live->status.executable = audited ? audit_->client().executable : ExecutableForLog(pid_);
    live->status.admitted_by = verdict.sources;
    DescribeGrant(*live);
    live_at_ = service_.AddLive(live);
    live_ = std::move(live);
    return true;
  }

  audit::ConnectionAudit* Audit() override { return audit_ ? &*audit_ : nullptr; }

  bool CommandGranted(std::string_view key) override {
    bool granted = true;
    if (!grant_.grant().IsAll() || !grant_.asks().Empty()) {
      const bool asked = grant_.asks().Has(key);
      granted = service_.CommandGranted(grant_, pid_, uid_, key);
      if (asked && live_) DescribeGrant(*live_);
    }
    if (live_) (granted ? live_->served : live_->denied).fetch_add(1, std::memory_order_relaxed);
    service_.Counted(!granted);
    return granted;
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
  // The uid the connection's shares count in: a subordinate uid's owner.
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
    // The encoding counts against the budget until it has left or is dropped; what the
    // connection holds for its life covers a small one.
    const std::uint64_t covered = standing_reply_ ? standing_reply_->amount() : 0;
    const std::uint64_t size = encoded.bytes.size();
    const auto in_flight = size <= covered ? std::optional<accounting::Charge>(accounting::Charge())
                                           : service_.accounting().TryCharge(
                                                 ticket_.user(), accounting::Resource::kReplyBytes, size - covered);
    if (!in_flight) {
      EndedLocked(audit::EndReason::kReplyShare, encoded.bytes.size());
      EndLocked();
      return;
    }
    if (!encoded.fds.empty()) {
      // The descriptors go with their own frame's first byte: what is held leaves first.
      const bool sent = FlushBytesLocked(held_.size()) &&
                        SendLocked(encoded.bytes.data(), encoded.bytes.size(), encoded.fds);
      held_.clear();
      if (!sent) EndLocked();
    } else {
      const bool on_serving_thread = ::pthread_equal(::pthread_self(), serving_thread_) != 0;
      const bool fits = held_.size() + encoded.bytes.size() < kHeldLimit;
      if (fits) {
        held_.insert(held_.end(), encoded.bytes.begin(), encoded.bytes.end());
        if (!(on_serving_thread && may_hold_ && next_in_hand_)) FlushLocked();
      } else {
        // A large reply leaves from where it was encoded: never a second copy of it.
        const bool sent = FlushBytesLocked(held_.size()) && SendLocked(encoded.bytes.data(), encoded.bytes.size());
        held_.clear();
        if (!sent) EndLocked();
      }
    }
    if (encoded.bytes.capacity() > wire::FrameScratch::kKeptCapacity) {
      std::vector<std::uint8_t>().swap(encoded.bytes);
    }
  }

  void BeginCommand(bool quick) override {
    may_hold_ = quick;
    if (quick) return;
    Flush();
    pace_.Reset();
    Pace(ServingPace::Class::kNormal);
  }

 private:
  enum class State { kNew, kResumed, kCancelled };

  static void* ThreadMain(void* self) {
    auto* connection = static_cast<LinuxPeerConnection*>(self);
    if (connection->service_.hooks().on_thread_start) connection->service_.hooks().on_thread_start();
    connection->RunStarted();
    return nullptr;
  }

 public:
  // Admits and serves the peer on the calling thread, one of the layer's; then frees it.
  void RunStarted() {
    // Set here, not on the accepting thread: nothing is sent before admission.
    SetSocketDeadline(fd_.get(), SO_SNDTIMEO, service_.limits().send_deadline);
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

 private:

  void Serve() {
    serving_thread_ = ::pthread_self();
    IdleWatch::Entry idle(fd_.get());
    bool watched = false;
    if (service_.idle_watch().Running()) {
      try {
        service_.idle_watch().Add(idle);
        watched = true;
      } catch (...) {
      }
    }
    // Unwatched, the socket bounds the wait itself.
    if (!watched) SetSocketDeadline(fd_.get(), SO_RCVTIMEO, service_.limits().idle_deadline);
    try {
      wire::FrameReader reader;
      // What a request may cost is its user's from its header until it is served. A
      // small one is covered by what the connection holds for its life, so that the
      // requests of many busy connections touch no counter they all share.
      const std::optional<accounting::Charge> standing = service_.accounting().TryCharge(
          ticket_.user(), accounting::Resource::kRequestBytes, kStandingRequestBytes);
      const std::uint64_t covered = standing ? standing->amount() : 0;
      {
        std::lock_guard hold(send_lock_);
        standing_reply_ = service_.accounting().TryCharge(ticket_.user(), accounting::Resource::kReplyBytes,
                                                          kStandingReplyBytes);
      }
      std::optional<accounting::Charge> decoding;
      reader.SetLengthCheck([&](std::uint32_t length) {
        const std::uint64_t cost = wire::DecodeCost(length, wire::kRequestLimits);
        if (cost <= covered) return true;
        decoding = service_.accounting().TryCharge(ticket_.user(), accounting::Resource::kRequestBytes, cost - covered);
        if (!decoding) {
          std::lock_guard hold(send_lock_);
          EndedLocked(audit::EndReason::kRequestShare, cost);
        }
        return decoding.has_value();
      });
      for (;;) {
        // Nothing is held while this thread may wait for the peer.
        if (!reader.HasCompleteFrame()) Flush();
        {
          wire::Frame frame;
          idle.Waiting();
          const auto waiting_since = std::chrono::steady_clock::now();
          if (reader.Next(fd_.get(), frame) != wire::ReadStatus::kFrame) break;
          idle.Busy();
          Pace(pace_.Read(std::chrono::steady_clock::now() - waiting_since));
          Request request;
          request.id = frame.id;
          request.body = std::move(frame.body);
          request.remote = this;
          request.environments = [this] { return EnvironmentsGranted(); };
          next_in_hand_ = reader.HasCompleteFrame();
          may_hold_ = false;
          if (session_) session_->BeginRequest();
          if (handler_) handler_(*this, Event(std::move(request)));
          if (session_) session_->EndRequest();
        }
        decoding.reset();
      }
    } catch (...) {
      // Out of memory, or anything else: this connection ends, nothing more.
    }
    try {
      next_in_hand_ = may_hold_ = false;
      Flush();
      if (handler_) handler_(*this, Event(ErrorEvent{}));
      {
        std::lock_guard hold(send_lock_);
        standing_reply_.reset();
      }
      if (audit_) {
        std::optional<std::pair<audit::EndReason, std::uint64_t>> ended;
        {
          std::lock_guard hold(send_lock_);
          ended = ended_;
        }
        if (ended) audit_->EndedByDaemon(ended->first, ended->second);
        audit_->End();
      }
    } catch (...) {
    }
    if (watched) service_.idle_watch().Remove(idle);
  }

  void Flush() {
    std::lock_guard hold(send_lock_);
    FlushLocked();
  }

  // Gives the serving thread the class its pace asks for. A thread that may not
  // change it stays as it is and is not asked again.
  void Pace(ServingPace::Class wanted) {
    if (wanted == paced_ || !pace_settable_) return;
    const sched_param none{};
    // The legacy call keeps the thread's nice value.
    if (::sched_setscheduler(0, wanted == ServingPace::Class::kBatch ? SCHED_BATCH : SCHED_OTHER, &none) == 0) {
      paced_ = wanted;
    } else {
      pace_settable_ = false;
    }
  }

  // Bytes that did not leave are dropped before the connection ends: a second send of
  // them would wait a second deadline, and repeat what part of them already sent.
  void FlushLocked() {
    const bool sent = FlushBytesLocked(held_.size());
    held_.clear();
    if (held_.capacity() > wire::FrameScratch::kKeptCapacity) std::vector<std::uint8_t>().swap(held_);
    if (!sent) EndLocked();
  }

  // Sends the first `count` held bytes; the caller drops them.
  bool FlushBytesLocked(std::size_t count) { return count == 0 || SendLocked(held_.data(), count); }

  bool SendLocked(const std::uint8_t* data, std::size_t length, const std::vector<int>& fds = {}) {
    if (wire::SendBytes(fd_.get(), data, length, fds)) return true;
    if (errno == ETIMEDOUT) EndedLocked(audit::EndReason::kReplyNotRead, length);
    return false;
  }

  // The first reason the daemon had to end the connection, for the audit trail.
  void EndedLocked(audit::EndReason reason, std::uint64_t bytes) {
    if (!ended_) ended_.emplace(reason, bytes);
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
  const std::optional<admission::SocketPeer> socket_peer_;  // as the accepting thread read it
  State state_ = State::kNew;
  std::unique_ptr<ConnectionSession> session_;
  EventHandler handler_;
  pthread_t serving_thread_{};
  std::mutex send_lock_;
  // Guarded by send_lock_:
  wire::FrameScratch send_scratch_;
  std::optional<accounting::Charge> standing_reply_;  // while served
  std::vector<std::uint8_t> held_;  // encoded replies not yet sent
  std::optional<std::pair<audit::EndReason, std::uint64_t>> ended_;
  // The serving thread's alone (another thread's reply never looks at them):
  bool next_in_hand_ = false;  // a whole further request is already read
  ServingPace pace_;
  ServingPace::Class paced_ = ServingPace::Class::kNormal;  // what the thread has
  bool pace_settable_ = true;
  bool may_hold_ = false;      // the command being served is quick
  // A polkit rule's `environment` is asked about when a command first has an
  // environment to send: after the grant of that command itself was settled.
  bool EnvironmentsGranted() {
    if (!grant_.asks().Holds(policy::CommandSet::kEnvironment)) {
      return grant_.grant().Holds(policy::CommandSet::kEnvironment);
    }
    const bool granted = service_.SetGranted(grant_, policy::CommandSet::kEnvironment);
    if (live_) DescribeGrant(*live_);
    return granted;
  }

  void DescribeGrant(LiveConnection& live) {
    std::lock_guard hold(live.lock);
    live.status.grant = grant_.grant().Describe();
    live.status.polkit = grant_.asks().Describe();
  }

  // What admission granted, for the connection's life, with polkit's answers.
  policy::ConnectionGrant grant_;
  std::shared_ptr<LiveConnection> live_;  // once admitted
  std::list<std::shared_ptr<LiveConnection>>::iterator live_at_;
  std::int32_t pid_ = 0;
  std::uint32_t uid_ = 0;
  std::optional<audit::ConnectionAudit> audit_;
};

// Kept for the connections of clients that come one after another.
constexpr std::size_t kKeptConnectionSlots = 16;

// Never freed: a connection's thread may free its object while the process exits.
SlotStack& ConnectionSlots() {
  static SlotStack* const slots = new SlotStack(sizeof(LinuxPeerConnection), kKeptConnectionSlots);
  return *slots;
}

// The class is final: every object is the slots' size.
void* LinuxPeerConnection::operator new(std::size_t) { return ConnectionSlots().Take(); }

void LinuxPeerConnection::operator delete(void* slot) noexcept { ConnectionSlots().Give(slot); }

// Starts the connections' threads from a thread of the fair class. A thread created
// by the main thread, whose time-constraint policy is of a real-time class, keeps
// something of it although reset-on-fork makes it SCHED_OTHER: such connection threads
// moved between CPUs about 2.5 times as often, ran twice as long per request and
// halved the requests/s of 64 busy peers (docs/performance.md, "Many peers").
// One thread is kept ready, so that a new peer waits for neither a thread's creation
// nor a second hand-over: the starter makes the next one while the peer is served.
class ThreadStarter {
 public:
  explicit ThreadStarter(const ConnectionHooks& hooks) : hooks_(hooks) {}

  // The peer's thread is started here or later by the starter; a peer whose thread
  // cannot be started is freed.
  void Start(LinuxPeerConnection* peer) {
    if (Running()) {
      try {
        bool to_spare = false;
        {
          std::lock_guard hold(lock_);
          if (spare_waiting_) {
            spare_waiting_ = false;
            handed_.store(peer, std::memory_order_release);
            to_spare = true;
          } else {
            queue_.push_back(peer);
          }
        }
        alert_pays_ = true;
        (to_spare ? handed_over_ : queued_).notify_one();
        return;
      } catch (...) {
      }
    }
    if (!peer->Start()) delete peer;
  }

  // Made before the first peer, so that an idle daemon has the threads it started with.
  void Prepare() { (void)Running(); }

  // A socket was accepted: the ready thread is woken now, so that its wake-up (tens of
  // microseconds when its CPU sleeps) overlaps the checks before the hand-over rather
  // than following them. Once a wake-up found no peer (the socket was refused), none
  // is sent again before a peer is handed over: refused connections wake nothing.
  void Alert() {
    if (!alert_pays_) return;
    bool wake = false;
    {
      std::lock_guard hold(lock_);
      if (spare_waiting_ && handed_.load(std::memory_order_relaxed) == nullptr) wake = alerted_ = true;
    }
    if (wake) handed_over_.notify_one();
  }

  // The accepted socket of the last Alert was not handed over.
  void NotHanded() { alert_pays_ = false; }

 private:
  // The starter thread, made the first time it is needed; false while it cannot be.
  bool Running() {
    if (!running_) running_ = StartDetached(&ThreadStarter::ThreadMain, this);
    return running_;
  }

  static void* ThreadMain(void* self) {
    static_cast<ThreadStarter*>(self)->Run();
    return nullptr;
  }

  static void* SpareMain(void* self) {
    static_cast<ThreadStarter*>(self)->Spare();
    return nullptr;
  }

  [[noreturn]] void Run() {
    if (hooks_.on_thread_start) hooks_.on_thread_start();
    for (;;) {
      LinuxPeerConnection* peer = nullptr;
      {
        std::unique_lock hold(lock_);
        // Without threads to spare no ready one is tried again until a peer's starts.
        queued_.wait(hold, [&] { return !queue_.empty() || (!spare_ && spare_possible_); });
        if (queue_.empty()) {
          spare_ = true;
        } else {
          peer = queue_.front();
          queue_.pop_front();
        }
      }
      if (peer == nullptr) {
        if (!StartDetached(&ThreadStarter::SpareMain, this)) {
          std::lock_guard hold(lock_);
          spare_ = false;
          spare_possible_ = false;
        }
        continue;
      }
      const bool started = peer->Start();
      if (!started) delete peer;
      std::lock_guard hold(lock_);
      if (started) spare_possible_ = true;
    }
  }

  // The ready thread: it serves the first peer handed to it, and has the starter make
  // the next.
  void Spare() {
    if (hooks_.on_thread_start) hooks_.on_thread_start();
    LinuxPeerConnection* peer = nullptr;
    {
      std::unique_lock hold(lock_);
      spare_waiting_ = true;
      for (;;) {
        handed_over_.wait(hold, [&] { return handed_.load(std::memory_order_relaxed) != nullptr || alerted_; });
        if (handed_.load(std::memory_order_relaxed) != nullptr) break;
        alerted_ = false;
        // The hand-over follows the accept within microseconds, or not at all.
        hold.unlock();
        const auto until = std::chrono::steady_clock::now() + kAlertedWait;
        while (handed_.load(std::memory_order_acquire) == nullptr && std::chrono::steady_clock::now() < until) {
          CpuRelax();
        }
        hold.lock();
      }
      peer = handed_.exchange(nullptr, std::memory_order_relaxed);
      spare_ = false;
    }
    queued_.notify_one();
    peer->RunStarted();
  }

  const ConnectionHooks& hooks_;
  bool running_ = false;  // the accepting thread's alone
  std::mutex lock_;
  std::condition_variable queued_;       // the starter waits on it
  std::condition_variable handed_over_;  // the ready thread waits on it
  // Guarded by lock_:
  std::deque<LinuxPeerConnection*> queue_;
  bool spare_ = false;          // a ready thread exists, or is being made
  bool spare_waiting_ = false;  // it waits for a peer
  bool spare_possible_ = true;  // the last thread made was made
  bool alerted_ = false;        // a socket was accepted since the ready thread last looked
  std::atomic<LinuxPeerConnection*> handed_{nullptr};  // written under lock_; read spinning
  bool alert_pays_ = true;      // the accepting thread's alone
  static constexpr std::chrono::microseconds kAlertedWait{100};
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
    starter_.Prepare();
    (void)service_.idle_watch().Start(service_.hooks().on_thread_start);
    TakeTermination();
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
      starter_.Alert();
      LinuxPeerConnection* peer = Admitted(std::move(fd));
      if (peer == nullptr) {
        starter_.NotHanded();
        continue;
      }
      starter_.Start(peer);
    }
  }

 private:
  // The connection of an accepted socket that its ids and its user's share admit;
  // nullptr (the socket closed) otherwise.
  LinuxPeerConnection* Admitted(UniqueFd fd) {
    std::optional<admission::SocketPeer> socket_peer;
    const admission::SocketDecision decision = service_.DecideBySocket(fd.get(), socket_peer);
    if (decision == admission::SocketDecision::kRefused || !socket_peer) return nullptr;
    const bool pending = decision == admission::SocketDecision::kNeedsProcess;
    std::optional<accounting::ConnectionTicket> ticket = service_.gate().Admit(socket_peer->credentials.uid, pending);
    if (!ticket) return nullptr;
    try {
      auto* peer = new LinuxPeerConnection(fd.get(), service_, handler_, std::move(*ticket), std::move(socket_peer));
      fd.release();
      return peer;
    } catch (...) {
      return nullptr;  // nothing was made: `fd` still owns the descriptor and closes it
    }
  }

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
      gate_(accounting_),
      admission_(requirement, log, accounting_, &ExecutableForLog),
      idle_watch_(limits_.idle_deadline, [](int fd) { (void)::shutdown(fd, SHUT_RD); }, kQuietBeforeRelease,
                  &ReturnFreedMemory) {
  accounting::SetConnectionLimits(accounting_, limits);
}

LinuxMessagingService::~LinuxMessagingService() = default;

bool LinuxMessagingService::Admit(int socket_fd) { return !AdmitPeer(socket_fd).grant.Empty(); }

PeerVerdict LinuxMessagingService::AdmitPeer(int socket_fd, const std::optional<admission::SocketPeer>& known) {
  const auto rules = admission_.Rules();
  // The kernel's record of a peer does not change: what the accepting thread read is
  // used again, unless the rules now want groups it did not read.
  const bool wants_groups = policy::WantsGroups(*rules);
  const auto peer = known && (known->groups || !wants_groups)
                        ? known
                        : admission::ReadSocketPeer(socket_fd, wants_groups, admission::KernelPeerCalls());
  // Without ids nothing is pinned: the rules refuse before they would ask.
  const admission::SocketPeer none;
  SocketProcess process(socket_fd, peer ? *peer : none, digests_);
  return admission_.Admit(*rules, admission::IdsOf(peer), process);
}

bool LinuxMessagingService::SetGranted(policy::ConnectionGrant& grant, policy::CommandSet set) {
  return admission_.SetGranted(grant, set, ask_polkit_);
}

bool LinuxMessagingService::CommandGranted(policy::ConnectionGrant& grant, std::int32_t pid, std::uint32_t uid,
                                           std::string_view key) {
  return admission_.CommandGranted(grant, pid, uid, key, ask_polkit_);
}

std::list<std::shared_ptr<LiveConnection>>::iterator LinuxMessagingService::AddLive(
    std::shared_ptr<LiveConnection> live) {
  std::list<std::shared_ptr<LiveConnection>>::iterator at;
  {
    std::lock_guard hold(live_lock_);
    at = live_.insert(live_.end(), std::move(live));
  }
  notifier_.Changed();
  return at;
}

void LinuxMessagingService::RemoveLive(std::list<std::shared_ptr<LiveConnection>>::iterator at) {
  {
    std::lock_guard hold(live_lock_);
    live_.erase(at);
  }
  notifier_.Changed();
}

void LinuxMessagingService::Counted(bool denied) {
  // The summary counts denials, never what was served.
  if (!denied) return;
  denials_.Add(std::chrono::steady_clock::now());
  notifier_.Changed();
}

void LinuxMessagingService::SetPolicyFiles(std::vector<PolicyFileStatus> files) {
  std::lock_guard hold(live_lock_);
  policy_files_ = std::move(files);
}

std::vector<ConnectionStatus> LinuxMessagingService::Connections() {
  std::vector<std::shared_ptr<LiveConnection>> live;
  {
    std::lock_guard hold(live_lock_);
    live.assign(live_.begin(), live_.end());
  }
  std::vector<ConnectionStatus> out;
  out.reserve(live.size());
  for (const auto& connection : live) {
    std::lock_guard hold(connection->lock);
    out.push_back(connection->status);
    out.back().served = connection->served.load(std::memory_order_relaxed);
    out.back().denied = connection->denied.load(std::memory_order_relaxed);
  }
  return out;
}

std::vector<ShareStatus> LinuxMessagingService::Shares() {
  using accounting::Resource;
  constexpr std::pair<Resource, const char*> kNamed[] = {
      {Resource::kConnections, "connections"},       {Resource::kPending, "pending"},
      {Resource::kToolRuns, "tool_runs"},            {Resource::kReplyBytes, "reply_bytes"},
      {Resource::kRequestBytes, "request_bytes"},    {Resource::kKeptDescriptors, "kept_descriptors"}};
  static_assert(std::size(kNamed) == static_cast<std::size_t>(Resource::kCount), "a resource without its name");
  std::vector<ShareStatus> out;
  for (const auto& [resource, name] : kNamed) {
    out.push_back({name, accounting_.InUse(resource), accounting_.UsersInUse(resource)});
  }
  return out;
}

std::vector<PolicyFileStatus> LinuxMessagingService::PolicyFiles() {
  std::lock_guard hold(live_lock_);
  return policy_files_;
}

StatusSummary LinuxMessagingService::Summary() {
  std::uint64_t clients = 0;
  {
    std::lock_guard hold(live_lock_);
    clients = live_.size();
  }
  return {clients, denials_.LastMinute(std::chrono::steady_clock::now()),
          accounting_.InUse(accounting::Resource::kToolRuns)};
}

void DenialWindow::Add(std::chrono::steady_clock::time_point now) {
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::size_t at = static_cast<std::size_t>(second % 60);
  std::lock_guard hold(lock_);
  if (second_[at] != second) {
    second_[at] = second;
    count_[at] = 0;
  }
  ++count_[at];
}

std::uint64_t DenialWindow::LastMinute(std::chrono::steady_clock::time_point now) {
  const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t total = 0;
  std::lock_guard hold(lock_);
  for (std::size_t i = 0; i < count_.size(); ++i) {
    if (count_[i] != 0 && second - second_[i] < 60) total += count_[i];
  }
  return total;
}

admission::SocketDecision LinuxMessagingService::DecideBySocket(int socket_fd,
                                                               std::optional<admission::SocketPeer>& peer) {
  const auto rules = admission_.Rules();
  peer = admission::ReadSocketPeer(socket_fd, policy::WantsGroups(*rules), admission::KernelPeerCalls());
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
