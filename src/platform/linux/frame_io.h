// Frames over a connected stream socket, descriptors as SCM_RIGHTS on the first byte.
#pragma once

#include <chrono>
#include <optional>

#include "platform/linux/wire.h"

namespace privhelper::wire {

enum class ReadStatus {
  kFrame,   // `out` holds the next frame
  kClosed,  // the peer closed the socket cleanly between frames
  kBroken,  // an I/O error, a truncated frame, or a frame that breaks the rules
  kTimeout, // the deadline passed before the first byte of a frame; nothing was lost
};

// Blocks until a whole frame has arrived, or the deadline passes. A deadline that
// passes inside a frame breaks it: the stream cannot be resumed. Received descriptors
// are close-on-exec; any not handed out in `out` are closed.
// `factor` is the decoding budget (see DecodeBody).
ReadStatus ReadFrame(int socket_fd, Frame& out,
                     std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                     std::size_t factor = kPeerDecodeFactor);

// Sends the frame with one sendmsg where the socket takes it whole, MSG_NOSIGNAL
// always. False when the frame cannot be encoded or the peer is gone.
bool WriteFrame(int socket_fd, const Frame& frame);

}  // namespace privhelper::wire
