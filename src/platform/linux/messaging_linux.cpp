#include "platform/linux/messaging_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/linux/frame_io.h"
#include "platform/linux/peer_admission.h"

namespace privhelper::linux_platform {
namespace {

void SetOwnThreadNice() {
  // PRIO_PROCESS with 0 names the calling thread on Linux.
  (void)::setpriority(PRIO_PROCESS, 0, kDaemonNice);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// A socket file nobody listens on is left over from an earlier run and may be
// replaced; a live one or any other kind of file is not ours to remove.
bool RemoveStaleSocket(const std::string& path, const sockaddr_un& address) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) return false;
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const int connected =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int connect_errno = errno;
  ::close(probe);
  if (connected == 0 || connect_errno != ECONNREFUSED) return false;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

int BindListeningSocket(const std::string& path) {
  sockaddr_un address;
  if (!FillAddress(path, address)) return -1;
  if (!RemoveStaleSocket(path, address)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Anyone may connect: admission of the peer process is the gate.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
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

class LinuxPeerConnection final : public PeerConnection {
 public:
  // `handed_over` is the acceptor's flag: set once the peer's thread owns the connection.
  LinuxPeerConnection(int fd, bool* handed_over) : fd_(fd), handed_over_(handed_over) {}
  ~LinuxPeerConnection() override { ::close(fd_); }

  bool SatisfiesCodeRequirement(std::string_view requirement) override {
    return admission::PeerSatisfiesRequirement(fd_, requirement);
  }

  void xpc_connection_set_event_handler(EventHandler handler) override {
    handler_ = std::move(handler);
  }

  // From here on the peer's thread owns the connection and frees it after the
  // connection's last event: nothing may touch it once the thread is started.
  void xpc_connection_resume() override {
    if (state_ != State::kNew) return;
    // pthread_create reports failure as a value; std::thread would throw. A peer whose
    // thread cannot be started is dropped like a refused one.
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    state_ = State::kResumed;
    bool* handed_over = handed_over_;
    pthread_t thread;
    const int created = ::pthread_create(&thread, &attributes, &LinuxPeerConnection::ThreadMain, this);
    ::pthread_attr_destroy(&attributes);
    if (created != 0) {
      state_ = State::kNew;
      return;
    }
    *handed_over = true;
  }

  void xpc_connection_cancel() override {
    if (state_ == State::kNew) state_ = State::kCancelled;
  }

  void xpc_connection_send_message(Reply reply) override {
    wire::Frame frame;
    frame.reply_to = reply.reply_to;
    frame.body = std::move(reply.body);
    std::lock_guard hold(send_lock_);
    // A peer that has gone away loses the reply; its read side ends the connection. A
    // reply that cannot be encoded (over the frame limit) would leave the peer waiting
    // for it forever: the connection is ended, so the peer's read sees the close.
    if (!wire::WriteFrame(fd_, frame)) (void)::shutdown(fd_, SHUT_RDWR);
  }

 private:
  enum class State { kNew, kResumed, kCancelled };

  static void* ThreadMain(void* self) {
    static_cast<LinuxPeerConnection*>(self)->Run();
    return nullptr;
  }

  void Run() {
    SetOwnThreadNice();
    for (;;) {
      wire::Frame frame;
      if (wire::ReadFrame(fd_, frame) != wire::ReadStatus::kFrame) break;
      Request request;
      request.id = frame.id;
      request.body = std::move(frame.body);
      request.remote = this;
      if (handler_) handler_(*this, Event(std::move(request)));
    }
    if (handler_) handler_(*this, Event(ErrorEvent{}));
    delete this;
  }

  const int fd_;
  bool* const handed_over_;
  State state_ = State::kNew;
  EventHandler handler_;
  std::mutex send_lock_;
};

}  // namespace

class LinuxListener final : public Listener {
 public:
  explicit LinuxListener(int fd) : fd_(fd) {}
  ~LinuxListener() override { ::close(fd_); }

  void xpc_connection_set_event_handler(std::function<void(const ListenerEvent&)> handler) override {
    handler_ = std::move(handler);
  }
  void xpc_connection_resume() override { resumed_ = true; }

  void AcceptLoop() {
    for (;;) {
      if (!resumed_ || !handler_) {
        ::pause();
        continue;
      }
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        handler_(ListenerEvent(ListenerError{}));
        // Out of descriptors or memory: give the peers time to free some.
        ::poll(nullptr, 0, 50);
        continue;
      }
      bool handed_over = false;
      auto* peer = new LinuxPeerConnection(fd, &handed_over);
      handler_(ListenerEvent(static_cast<PeerConnection*>(peer)));
      // A peer not handed to its thread is closed before any of its frames is read.
      if (!handed_over) delete peer;
    }
  }

 private:
  const int fd_;
  bool resumed_ = false;
  std::function<void(const ListenerEvent&)> handler_;
};

LinuxMessagingService::LinuxMessagingService(std::string socket_dir)
    : socket_dir_(std::move(socket_dir)) {}

LinuxMessagingService::~LinuxMessagingService() = default;

std::unique_ptr<Listener> LinuxMessagingService::xpc_connection_create_mach_service(
    std::string_view name) {
  int fd = SocketFromSystemd();
  if (fd < 0) fd = BindListeningSocket(socket_dir_ + "/" + std::string(name) + ".sock");
  if (fd < 0) return nullptr;
  auto listener = std::make_unique<LinuxListener>(fd);
  listener_ = listener.get();
  return listener;
}

void LinuxMessagingService::dispatch_main() {
  for (;;) {
    if (listener_ != nullptr) listener_->AcceptLoop();
    ::pause();
  }
}

}  // namespace privhelper::linux_platform
