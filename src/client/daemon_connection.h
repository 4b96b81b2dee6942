// One connection to the daemon, under the public privhelper::Client: connect, send with
// or without wanting a reply, await a reply, receive descriptors (they arrive as
// descriptor values in the reply).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <privhelper/unique_fd.h>

#include <privhelper/value.h>

namespace privhelper::wire {
class FrameReader;
}

namespace privhelper::client {

enum class AwaitStatus {
  kReply,    // the reply is in `out`
  kTimeout,  // nothing for that request within the time given (it stays awaited), or
             // nothing awaited under that id
  kClosed,   // the daemon closed the connection or sent something unreadable
};

class DaemonConnection {
 public:
  // Replies that arrived for requests not being awaited are kept up to this count,
  // the oldest dropped first.
  static constexpr std::size_t kMaxKeptReplies = 256;

  // Nothing (and `error` set) when the socket cannot be reached.
  static std::unique_ptr<DaemonConnection> Connect(const std::string& socket_path, std::string& error);
  // Takes over a connected socket.
  static std::unique_ptr<DaemonConnection> Adopt(int socket_fd);
  ~DaemonConnection();
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;

  // The request's id, 0 when no reply is wanted; nothing when the send failed.
  std::optional<std::uint64_t> Send(const Dictionary& request, bool want_reply = true);

  // Queues a request (its id, as Send) to leave with the next Send, Flush or await:
  // pipelined requests then cost one send together. Nothing when it cannot be encoded
  // or is past what the daemon reads (then unsendable() says so, and nothing was sent).
  std::optional<std::uint64_t> Queue(const Dictionary& request, bool want_reply = true);
  // The last request given to Send or Queue never left: not the daemon's doing.
  bool unsendable() const { return unsendable_; }
  // Sends what is queued; false when the send failed.
  bool Flush();

  // Replies may be awaited in any order: those for other requests are kept. The
  // timeout covers the whole read of a reply. A request whose await timed out is
  // given up: its reply is dropped when it comes, as is a reply to no request.
  AwaitStatus AwaitReply(std::uint64_t id, std::chrono::milliseconds timeout, Dictionary& out);

  // Send, then await.
  AwaitStatus Call(const Dictionary& request, std::chrono::milliseconds timeout, Dictionary& out);

  // Sends nothing more and waits until the daemon has handled everything sent and
  // closed its side (replies still arriving are kept). A requirement that names the
  // client's executable is checked on the live process, so a client that must not
  // vanish before being heard waits here.
  bool FinishAndWaitClosed(std::chrono::milliseconds timeout);

  int socket_fd() const { return fd_.get(); }
  // Bytes of a reply arrived, though maybe no whole one: the daemon served this client.
  bool ReplyBegun() const;
  // Replies received and not yet awaited.
  std::size_t kept_replies() const { return kept_.size(); }

 private:
  explicit DaemonConnection(int fd);

  // Reads one frame and keeps it if it is awaited. False when the deadline passed
  // (`closed_` tells whether the connection was lost with it).
  bool ReadOne(std::chrono::steady_clock::time_point deadline);

  UniqueFd fd_;
  // Replies are read ahead: a burst of them costs one receive, not two per reply.
  std::unique_ptr<wire::FrameReader> reader_;
  std::vector<std::uint8_t> queued_;  // encoded requests not yet sent
  bool unsendable_ = false;
  std::uint64_t next_id_ = 1;
  bool closed_ = false;
  std::set<std::uint64_t> awaited_;
  std::map<std::uint64_t, Dictionary> kept_;
};

}  // namespace privhelper::client
