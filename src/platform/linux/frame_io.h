// Frames over a connected stream socket, descriptors as SCM_RIGHTS on the first byte.
#pragma once

#include <chrono>
#include <optional>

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
// `factor` is the decoding budget (see DecodeBody).
ReadStatus ReadFrame(int socket_fd, Frame& out,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     std::size_t factor = kPeerDecodeFactor);
// The same, with the connection's reusable buffers.
ReadStatus ReadFrame(int socket_fd, Frame& out, FrameScratch& scratch,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     std::size_t factor = kPeerDecodeFactor);

// Sends the frame with one sendmsg where the socket takes it whole, MSG_NOSIGNAL
// always. False when the frame cannot be encoded or the peer is gone.
bool WriteFrame(int socket_fd, const Frame& frame);
bool WriteFrame(int socket_fd, const Frame& frame, FrameScratch& scratch);

}  // namespace privhelper::wire
