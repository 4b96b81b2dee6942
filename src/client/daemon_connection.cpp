#include "client/daemon_connection.h"

#include <utility>

#include "transport/client_socket.h"
#include "transport/frame_io.h"

namespace privhelper::client {

std::unique_ptr<DaemonConnection> DaemonConnection::Connect(const std::string& socket_path, std::string& error) {
  const int fd = ConnectUnixSocket(socket_path, error);
  if (fd < 0) return nullptr;
  return Adopt(fd);
}

std::unique_ptr<DaemonConnection> DaemonConnection::Adopt(int socket_fd) {
  return std::unique_ptr<DaemonConnection>(new DaemonConnection(socket_fd));
}

DaemonConnection::DaemonConnection(int fd) : fd_(fd), reader_(std::make_unique<wire::FrameReader>()) {}

DaemonConnection::~DaemonConnection() = default;

std::optional<std::uint64_t> DaemonConnection::Send(const Dictionary& request, bool want_reply) {
  const std::optional<std::uint64_t> id = Queue(request, want_reply);
  if (!id || !Flush()) return std::nullopt;
  return id;
}

std::optional<std::uint64_t> DaemonConnection::Queue(const Dictionary& request, bool want_reply) {
  wire::Frame frame;
  frame.id = want_reply ? next_id_ : 0;
  frame.body = request;
  wire::EncodedFrame encoded;
  // The daemon would end the connection for a request past its bound, unexplained.
  unsendable_ = !wire::EncodeFrame(frame, encoded) ||
                encoded.bytes.size() - wire::kHeaderLength > wire::kRequestLimits.max_body;
  if (unsendable_) return std::nullopt;
  // A request with descriptors leaves on its own, with them on its first byte.
  if (!encoded.fds.empty()) {
    if (!Flush() || !wire::SendBytes(fd_.get(), encoded.bytes.data(), encoded.bytes.size(), encoded.fds)) {
      return std::nullopt;
    }
  } else {
    queued_.insert(queued_.end(), encoded.bytes.begin(), encoded.bytes.end());
  }
  if (want_reply) awaited_.insert(next_id_++);
  return frame.id;
}

bool DaemonConnection::Flush() {
  if (queued_.empty()) return true;
  const bool sent = wire::SendBytes(fd_.get(), queued_.data(), queued_.size());
  queued_.clear();
  return sent;
}

bool DaemonConnection::ReplyBegun() const { return reader_->ReceivedAny(); }

bool DaemonConnection::ReadOne(std::chrono::steady_clock::time_point deadline) {
  // Nobody waits for a reply to a request still queued here.
  if (!Flush()) {
    closed_ = true;
    return std::chrono::steady_clock::now() < deadline;
  }
  wire::Frame frame;
  switch (reader_->Next(fd_.get(), frame, deadline, wire::kReplyLimits)) {
    case wire::ReadStatus::kFrame:
      break;
    case wire::ReadStatus::kTimeout:
      return false;
    case wire::ReadStatus::kClosed:
    case wire::ReadStatus::kBroken:
      // A frame cut by the deadline cannot be resumed either.
      closed_ = true;
      return std::chrono::steady_clock::now() < deadline;
  }
  if (awaited_.erase(frame.reply_to) == 0) return true;
  kept_[frame.reply_to] = std::move(frame.body);
  if (kept_.size() > kMaxKeptReplies) kept_.erase(kept_.begin());
  return true;
}

AwaitStatus DaemonConnection::AwaitReply(std::uint64_t id, std::chrono::milliseconds timeout,
                               Dictionary& out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto it = kept_.find(id); it != kept_.end()) {
      out = std::move(it->second);
      kept_.erase(it);
      return AwaitStatus::kReply;
    }
    if (closed_) return AwaitStatus::kClosed;
    if (awaited_.count(id) == 0) return AwaitStatus::kTimeout;
    // The request stays awaited: a caller may poll and wait again later.
    if (!ReadOne(deadline)) return AwaitStatus::kTimeout;
  }
}

bool DaemonConnection::FinishAndWaitClosed(std::chrono::milliseconds timeout) {
  (void)Flush();
  ShutdownWrite(fd_.get());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    if (!ReadOne(deadline)) return false;
  }
  return true;
}

AwaitStatus DaemonConnection::Call(const Dictionary& request, std::chrono::milliseconds timeout,
                         Dictionary& out) {
  const std::optional<std::uint64_t> id = Send(request, true);
  if (!id) return AwaitStatus::kClosed;
  return AwaitReply(*id, timeout, out);
}

}  // namespace privhelper::client
