#include "platform/linux/messaging_linux.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <systemd/sd-daemon.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "transport/frame_io.h"
#include "platform/linux/sys.h"
#include "base/text_escape.h"

namespace privhelper::linux_platform {
namespace {

// `name` in the directory `dir` as a path that resolves through the descriptor, so
// the directory checked is the one used even if its path is changed meanwhile.
std::string PathThrough(const UniqueFd& dir, const std::string& name) {
  return "/proc/self/fd/" + std::to_string(dir.get()) + "/" + name;
}

// A socket file nobody listens on is left over from an earlier run and may be
// replaced; a live one or any other kind of file is not ours to remove.
bool RemoveStaleSocket(const UniqueFd& dir, const std::string& name, std::string& why) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    why = std::string("Cannot inspect the socket file: ") + std::strerror(errno) + ".";
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    why = "The socket path is taken by a file that is not a socket.";
    return false;
  }
  if (ConnectUnix(PathThrough(dir, name)) || errno != ECONNREFUSED) {
    why = "Another process listens on the socket.";
    return false;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
  why = std::string("Cannot remove the stale socket: ") + std::strerror(errno) + ".";
  return false;
}

// The socket is made with its final mode (0666: admission is the gate), in a
// directory where nobody but root can swap what the path names.
int BindListeningSocket(const std::string& dir_path, const std::string& name, std::string& why) {
  UniqueFd dir = OpenAt(AT_FDCWD, dir_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (!dir || !IsRootOnlyDirectory(dir.get())) {
    why = "Socket directory " + dir_path +
          " is not a directory owned by root and writable by root alone.";
    return -1;
  }
  const std::string path = PathThrough(dir, name);
  sockaddr_un address;
  if (!MakeUnixAddress(path, address)) {
    why = "Socket name too long: " + name + ".";
    return -1;
  }
  if (!RemoveStaleSocket(dir, name, why)) return -1;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::fchmod(fd.get(), 0666) != 0) {
    why = std::string("Cannot make a socket: ") + std::strerror(errno) + ".";
    return -1;
  }
  // Start-up is single-threaded, so the umask can be lifted around bind alone.
  const mode_t previous = ::umask(0);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int bind_errno = errno;
  ::umask(previous);
  if (bound != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    why = std::string("Cannot listen on the socket: ") + std::strerror(bound != 0 ? bind_errno : errno) + ".";
    return -1;
  }
  return fd.release();
}

int SocketFromSystemd() {
  const int count = ::sd_listen_fds(1);
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    if (::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) > 0) {
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      return fd;
    }
  }
  return -1;
}

using ListenerHandler = std::function<void(const ListenerEvent&)>;

// The connections alive, and those among them still being judged. Only the accepting
// thread adds to them, so a bound it checks holds when it adds.
struct ConnectionCounts {
  std::atomic<int> open{0};
  std::atomic<int> pending{0};
  std::mutex lock;
  std::condition_variable pending_ended;
  // Guarded by `lock`: each user's connections, open and being judged (root's too,
  // though no bound reads them). An entry goes when both are 0.
  struct Share {
    int open = 0;
    int pending = 0;
  };
  std::unordered_map<uid_t, Share> shares;
  // Encoded reply bytes being sent, daemon-wide.
  std::atomic<std::size_t> reply_bytes{0};

  Share ShareOf(uid_t uid) {
    std::lock_guard hold(lock);
    const auto it = shares.find(uid);
    return it == shares.end() ? Share{} : it->second;
  }
  void Drop(uid_t uid, bool open_too, bool pending_too) {
    std::lock_guard hold(lock);
    const auto it = shares.find(uid);
    if (it == shares.end()) return;
    if (open_too) --it->second.open;
    if (pending_too) --it->second.pending;
    if (it->second.open <= 0 && it->second.pending <= 0) shares.erase(it);
  }
};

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
                      ConnectionCounts& counts, bool pending, uid_t uid)
      : fd_(fd), service_(service), listener_(listener), counts_(counts), pending_(pending), share_uid_(uid) {
    {
      std::lock_guard hold(counts_.lock);
      ConnectionCounts::Share& share = counts_.shares[share_uid_];
      ++share.open;
      if (pending_) ++share.pending;
    }
    ++counts_.open;
    if (pending_) ++counts_.pending;
  }
  ~LinuxPeerConnection() override {
    EndPending();
    counts_.Drop(share_uid_, true, false);
    --counts_.open;
  }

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
    return !grant_.Empty();
  }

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
  std::uint32_t xpc_connection_get_euid() const override { return share_uid_; }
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
    // The encoding counts against the daemon's budget until it has left or is dropped.
    const std::size_t budget = service_.limits().reply_bytes_budget;
    const std::size_t size = encoded.bytes.size();
    if (budget > 0 && counts_.reply_bytes.fetch_add(size) + size > budget) {
      counts_.reply_bytes -= size;
      EndLocked();
      return;
    }
    struct Release {
      std::atomic<std::size_t>& bytes;
      std::size_t size;
      ~Release() { bytes -= size; }
    } release{counts_.reply_bytes, budget > 0 ? size : 0};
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
      listener_(ListenerEvent(NewPeer{this, this}));
    } catch (...) {
      state_ = State::kCancelled;
    }
    EndPending();
    // A peer that was not resumed is closed before any of its frames is read.
    if (state_ == State::kResumed) Serve();
    delete this;
  }

  void EndPending() {
    if (pending_) {
      counts_.Drop(share_uid_, false, true);
      std::lock_guard hold(counts_.lock);
      --counts_.pending;
      counts_.pending_ended.notify_one();
    }
    pending_ = false;
  }

  void Serve() {
    serving_thread_ = ::pthread_self();
    try {
      wire::FrameReader reader;
      for (;;) {
        // Nothing is held while this thread may wait for the peer.
        if (!reader.HasCompleteFrame()) {
          BeforeWait();
          Flush();
        }
        wire::Frame frame;
        if (reader.Next(fd_.get(), frame) != wire::ReadStatus::kFrame) break;
        Request request;
        request.id = frame.id;
        request.body = std::move(frame.body);
        request.remote = this;
        {
          std::lock_guard hold(send_lock_);
          next_in_hand_ = reader.HasCompleteFrame();
          may_hold_ = false;
        }
        if (service_.hooks().before_request) service_.hooks().before_request();
        if (handler_) handler_(*this, Event(std::move(request)));
      }
    } catch (...) {
      // Out of memory, or anything else: this connection ends, nothing more.
    }
    try {
      {
        std::lock_guard hold(send_lock_);
        next_in_hand_ = may_hold_ = false;
      }
      BeforeWait();
      Flush();
      if (handler_) handler_(*this, Event(ErrorEvent{}));
    } catch (...) {
    }
  }

  void BeforeWait() {
    if (service_.hooks().before_wait) service_.hooks().before_wait();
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
  ConnectionCounts& counts_;
  bool pending_;
  uid_t share_uid_;  // whose share this connection counts in
  State state_ = State::kNew;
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
      const ConnectionLimits& limits = service_.limits();
      const std::optional<uid_t> uid = PeerUid(fd.get());
      if (!uid) continue;
      if (counts_.open.load() >= limits.connections) continue;
      if (*uid != 0) {
        // No user takes the room kept for root, or more than a user's share.
        if (counts_.open.load() >= limits.connections - limits.root_reserved) continue;
        const ConnectionCounts::Share share = counts_.ShareOf(*uid);
        if (limits.per_uid_connections > 0 && share.open >= limits.per_uid_connections) continue;
        if (pending && limits.per_uid_pending > 0 && share.pending >= limits.per_uid_pending) continue;
      }
      SetSocketDeadline(fd.get(), SO_SNDTIMEO, limits.send_deadline);
      SetSocketDeadline(fd.get(), SO_RCVTIMEO, limits.idle_deadline);
      if (pending && counts_.pending.load() >= limits.pending) {
        // Only this thread adds to the count: a slot freed here stays free.
        std::unique_lock hold(counts_.lock);
        if (!counts_.pending_ended.wait_for(hold, limits.pending_wait, [&] {
              return counts_.pending.load() < limits.pending;
            })) {
          continue;
        }
      }
      LinuxPeerConnection* peer = nullptr;
      try {
        peer = new LinuxPeerConnection(fd.get(), service_, handler_, counts_, pending, *uid);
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
  ConnectionCounts counts_;
  ThreadStarter starter_;
};

LinuxMessagingService::LinuxMessagingService(std::string socket_dir, std::string_view requirement,
                                             SystemLog& log, ConnectionLimits limits,
                                             ConnectionHooks hooks)
    : socket_dir_(std::move(socket_dir)),
      clauses_(admission::ParseRequirement(requirement)),
      log_(log),
      limits_(limits),
      hooks_(std::move(hooks)) {
  admission::InitializeDigests();
  SetPolicyClients({});
}

LinuxMessagingService::~LinuxMessagingService() = default;

bool LinuxMessagingService::Admit(int socket_fd) { return !AdmitPeer(socket_fd).grant.Empty(); }

std::shared_ptr<const AdmissionRules> LinuxMessagingService::Rules() {
  std::lock_guard hold(rules_lock_);
  return rules_;
}

void LinuxMessagingService::SetPolicyClients(std::vector<AdmissionRule> clients) {
  auto rules = std::make_shared<AdmissionRules>();
  if (clauses_) rules->rules.push_back({"built-in", *clauses_, false, policy::Grant::All()});
  for (AdmissionRule& client : clients) rules->rules.push_back(std::move(client));
  std::lock_guard hold(rules_lock_);
  rules_ = std::move(rules);
}

PeerVerdict LinuxMessagingService::AdmitPeer(int socket_fd) {
  const auto rules = Rules();
  const std::chrono::milliseconds timeout = polkit_timeout_;
  PeerVerdict verdict = AdmitByRules(
      socket_fd, *rules, digests_, [this, timeout](const PolkitSubject& subject, std::string_view action) {
        std::string detail;
        const PolkitAnswer answer = CheckPolkitAuthorization(subject, action, timeout, &detail);
        if (answer == PolkitAnswer::kNoAnswer || answer == PolkitAnswer::kUnavailable) {
          // Said once until polkitd answers again.
          if (!polkit_silent_logged_.exchange(true)) {
            std::string line = "polkit: " + std::string(PolkitAnswerName(answer)) + ": ";
            AppendEscaped(line, detail, 512);
            line += "; its clients are refused.";
            log_.syslog(LOG_NOTICE_PRIORITY, line);
          }
        } else {
          polkit_silent_logged_.store(false);
        }
        return answer;
      });
  if (verdict.grant.Empty()) LogRefusal(verdict);
  return verdict;
}

admission::SocketDecision LinuxMessagingService::DecideBySocket(int socket_fd) {
  const auto rules = Rules();
  PeerVerdict verdict;
  const admission::SocketDecision decision = DecideRulesBySocket(socket_fd, *rules, verdict, false);
  std::uint64_t suppressed = 0;
  if (decision == admission::SocketDecision::kRefused && refusals_.Allow(verdict.uid, suppressed)) {
    // Only a refusal that is logged is described: a flood costs no text.
    PeerVerdict described;
    (void)DecideRulesBySocket(socket_fd, *rules, described, true);
    WriteRefusal(described.pid != 0 ? described : verdict, suppressed);
  }
  return decision;
}

void LinuxMessagingService::LogRefusal(const PeerVerdict& verdict) {
  std::uint64_t suppressed = 0;
  if (refusals_.Allow(verdict.uid, suppressed)) WriteRefusal(verdict, suppressed);
}

void LinuxMessagingService::WriteRefusal(const PeerVerdict& verdict, std::uint64_t suppressed) {
  std::string line = "Refused client: pid " + std::to_string(verdict.pid) + ", uid " + std::to_string(verdict.uid) +
                     ", executable ";
  AppendEscaped(line, ExecutableForLog(verdict.pid), 1024);
  line += ", failed: ";
  AppendEscaped(line, verdict.refusal, 2048);
  if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more refusals of this uid not logged)";
  log_.syslog(LOG_NOTICE_PRIORITY, line);
}

void LinuxMessagingService::ReportDenied(std::int32_t pid, std::uint32_t uid, std::string_view key) {
  std::uint64_t suppressed = 0;
  if (!denials_.Allow(uid, suppressed)) return;
  std::string line = "Denied command ";
  AppendEscaped(line, key, 64);
  line += " to client pid " + std::to_string(pid) + ", uid " + std::to_string(uid);
  if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more denials of this uid not logged)";
  log_.syslog(LOG_NOTICE_PRIORITY, line);
}

std::unique_ptr<Listener> LinuxMessagingService::xpc_connection_create_mach_service(
    std::string_view name) {
  if (!clauses_) {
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
