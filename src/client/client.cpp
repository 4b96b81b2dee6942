#include "client/client.h"

#include <utility>

#include "platform/linux/client_socket.h"
#include "platform/linux/frame_io.h"

namespace privhelper::client {

std::unique_ptr<Client> Client::Connect(const std::string& socket_path, std::string& error) {
  const int fd = linux_platform::ConnectUnixSocket(socket_path, error);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Client>(new Client(fd));
}

Client::~Client() { linux_platform::CloseDescriptor(fd_); }

std::optional<std::uint64_t> Client::Send(const Dictionary& request, bool want_reply) {
  wire::Frame frame;
  frame.id = want_reply ? next_id_++ : 0;
  frame.body = request;
  if (!wire::WriteFrame(fd_, frame)) return std::nullopt;
  return frame.id;
}

AwaitStatus Client::AwaitReply(std::uint64_t id, std::chrono::milliseconds timeout,
                               Dictionary& out) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto it = early_.find(id); it != early_.end()) {
      out = std::move(it->second);
      early_.erase(it);
      return AwaitStatus::kReply;
    }
    if (closed_) return AwaitStatus::kClosed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !linux_platform::WaitReadable(fd_, left)) {
      return AwaitStatus::kTimeout;
    }
    wire::Frame frame;
    if (wire::ReadFrame(fd_, frame) != wire::ReadStatus::kFrame) {
      closed_ = true;
      continue;
    }
    early_[frame.reply_to] = std::move(frame.body);
  }
}

bool Client::FinishAndWaitClosed(std::chrono::milliseconds timeout) {
  linux_platform::ShutdownWrite(fd_);
  Dictionary unused;
  // No request has id 0, so this reads until the connection ends or time runs out.
  return AwaitReply(0, timeout, unused) == AwaitStatus::kClosed;
}

AwaitStatus Client::Call(const Dictionary& request, std::chrono::milliseconds timeout,
                         Dictionary& out) {
  const std::optional<std::uint64_t> id = Send(request, true);
  if (!id) return AwaitStatus::kClosed;
  return AwaitReply(*id, timeout, out);
}

}  // namespace privhelper::client
