// Frames over a connected stream socket, descriptors as SCM_RIGHTS on the first byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "wire/wire.h"

namespace privhelper::wire {

enum class ReadStatus {
  kFrame,   // `out` holds the next frame
  kClosed,  // the peer closed the socket cleanly between frames
  kBroken,  // an I/O error, a truncated frame, or a frame that breaks the rules
  kTimeout, // the deadline passed before the first byte of a frame; nothing was lost
};

// Buffers a connection reuses from frame to frame, so a frame of the usual size costs
// no allocation for its bytes. A buffer that grew past kKeptCapacity for one large
// frame is let go after it, so an idle connection never holds much.
struct FrameScratch {
  static constexpr std::size_t kKeptCapacity = 64 * 1024;
  std::vector<std::uint8_t> body;
  EncodedFrame encoded;
};

// Blocks until a whole frame has arrived, or the deadline passes. A deadline that
// passes inside a frame breaks it: the stream cannot be resumed. Received descriptors
// are close-on-exec; any not handed out in `out` are closed.
// A frame past `limits` breaks the stream (see DecodeBody); its length is refused as
// soon as the header is in.
ReadStatus ReadFrame(int socket_fd, Frame& out,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     const DecodeLimits& limits = kRequestLimits);
// The same, with the connection's reusable buffers.
ReadStatus ReadFrame(int socket_fd, Frame& out, FrameScratch& scratch,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     const DecodeLimits& limits = kRequestLimits);

// Reads a connection's frames ahead: one receive takes whatever the socket holds, so a
// lone request costs one receive and a pipelined peer's requests share theirs.
// Descriptors come with the receive that ends with the send they were attached to (the
// kernel ends a receive there), and a frame with descriptors leaves in a send of its
// own: they belong to the last frame that begins in that receive. Descriptors in a
// receive where no frame begins came inside a frame and break the stream. Received
// descriptors are close-on-exec; any not handed out in a frame are closed.
class FrameReader {
 public:
  // Room taken for the first receive; a larger frame grows the buffer as it arrives.
  static constexpr std::size_t kReadAhead = 16 * 1024;

  FrameReader();
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // As ReadFrame. After kBroken every later call is kBroken too.
  ReadStatus Next(int socket_fd, Frame& out,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  const DecodeLimits& limits = kRequestLimits);

  // A whole frame is already here: the next Next needs no receive.
  bool HasCompleteFrame() const;

  // Asked once per frame, with its body length as soon as its header is in and before
  // the buffer is sized for it; false breaks the stream as a length past the limits does.
  using LengthCheck = std::function<bool(std::uint32_t length)>;
  // Some byte of the stream has arrived, even of a frame cut short.
  bool ReceivedAny() const { return received_any_; }
  void SetLengthCheck(LengthCheck check) { check_ = std::move(check); }

 private:
  bool Receive(int socket_fd, std::optional<std::chrono::steady_clock::time_point> deadline,
               ReadStatus& failure);
  void Release();

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t size_ = 0;              // bytes of buffer_
  std::size_t start_ = 0, end_ = 0;   // the unread bytes; start_ is a frame's first byte
  struct HeldFds {
    std::size_t at;  // the first byte of their frame in buffer_
    std::vector<DescriptorRef> fds;
  };
  std::vector<HeldFds> held_fds_;     // in stream order, for frames at or after start_
  bool broken_ = false;
  LengthCheck check_;
  bool checked_ = false;              // the frame at start_ passed check_
  bool received_any_ = false;
};

// The slowest pace at which a peer must take what it is sent, as a whole: a per-call
// timeout starts again at every partial send, so a peer that takes a little now and
// then would hold a large reply for minutes.
inline constexpr std::size_t kMinSendBytesPerSecond = 1u << 20;

// Sends `length` bytes and, with the first of them, `fds` (at most 253), MSG_NOSIGNAL
// always. False when the peer is gone. A socket with a send timeout (SO_SNDTIMEO) has
// that long, plus `length` at kMinSendBytesPerSecond, for the whole of them: past it,
// false with errno ETIMEDOUT, however steadily the peer reads. A 16 MiB reply under a
// 10 s timeout thus has 26 s. With no timeout a blocking socket waits for good.
bool SendBytes(int socket_fd, const std::uint8_t* data, std::size_t length,
               const std::vector<int>& fds = {});

// Sends the frame with one sendmsg where the socket takes it whole, MSG_NOSIGNAL
// always. False when the frame cannot be encoded or the peer is gone.
bool WriteFrame(int socket_fd, const Frame& frame);
bool WriteFrame(int socket_fd, const Frame& frame, FrameScratch& scratch);

}  // namespace privhelper::wire
