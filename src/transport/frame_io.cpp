#include "transport/frame_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "transport/socket.h"

namespace privhelper::wire {
namespace {

// The kernel's per-message limit (SCM_MAX_FD).
constexpr std::size_t kMaxFdsPerFrame = 253;

union ControlBuffer {
  char bytes[CMSG_SPACE(kMaxFdsPerFrame * sizeof(int))];
  cmsghdr align;
};

enum class Chunk { kData, kEnd, kError, kTimeout };

// One recvmsg of at most `length` bytes. Descriptors that came with them are adopted
// into `fds` at once so no path can leak them; `truncated` reports lost ones.
Chunk Receive(int socket_fd, std::uint8_t* into, std::size_t length, std::size_t& got,
              std::vector<DescriptorRef>& fds, bool& truncated, std::optional<Deadline> deadline) {
  for (;;) {
    iovec iov{into, length};
    ControlBuffer control;
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof(control.bytes);
    // With a deadline the wait comes first, so a blocking socket never blocks past it.
    if (deadline && !WaitFor(socket_fd, POLLIN, deadline)) {
      return errno == ETIMEDOUT ? Chunk::kTimeout : Chunk::kError;
    }
    const ssize_t n = RetryEintr([&] { return ::recvmsg(socket_fd, &msg, MSG_CMSG_CLOEXEC); });
    if (n < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitAfterAgain(socket_fd, POLLIN)) continue;
      return Chunk::kError;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const unsigned char* p = CMSG_DATA(c);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, p + i * sizeof(int), sizeof(int));
        fds.push_back(Descriptor::Adopt(fd));
      }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) truncated = true;
    if (n == 0) return Chunk::kEnd;
    got = static_cast<std::size_t>(n);
    return Chunk::kData;
  }
}

// Lets go of a buffer that one large frame made large.
template <typename Buffer>
void Trim(Buffer& buffer) {
  if (buffer.capacity() > FrameScratch::kKeptCapacity) Buffer().swap(buffer);
}

struct TrimOnExit {
  FrameScratch& scratch;
  ~TrimOnExit() {
    Trim(scratch.body);
    Trim(scratch.encoded.bytes);
  }
};

}  // namespace

ReadStatus ReadFrame(int socket_fd, Frame& out, std::optional<Deadline> deadline,
                     const DecodeLimits& limits) {
  FrameScratch scratch;
  return ReadFrame(socket_fd, out, scratch, deadline, limits);
}

// The header is read on its own, byte-exact: a stream socket may hand the tail of one
// frame together with the head of the next, and the next frame's descriptors with it.
ReadStatus ReadFrame(int socket_fd, Frame& out, FrameScratch& scratch,
                     std::optional<Deadline> deadline, const DecodeLimits& limits) {
  const TrimOnExit trim{scratch};
  std::vector<DescriptorRef> fds;
  bool truncated = false;

  std::uint8_t header[kHeaderLength];
  std::size_t have = 0;
  while (have < kHeaderLength) {
    std::size_t got = 0;
    const std::size_t fds_before = fds.size();
    switch (Receive(socket_fd, header + have, kHeaderLength - have, got, fds, truncated, deadline)) {
      case Chunk::kError:
        return ReadStatus::kBroken;
      case Chunk::kTimeout:
        return have == 0 ? ReadStatus::kTimeout : ReadStatus::kBroken;
      case Chunk::kEnd:
        return have == 0 ? ReadStatus::kClosed : ReadStatus::kBroken;
      case Chunk::kData:
        break;
    }
    // Descriptors belong on the first byte only.
    if (truncated || (have > 0 && fds.size() != fds_before)) return ReadStatus::kBroken;
    have += got;
  }

  const std::uint32_t length = wire::LoadBigEndian32(header);
  if (length == 0 || length > limits.max_body) return ReadStatus::kBroken;

  // The buffer grows with what arrives, not with what the header claims: a peer that
  // announces 16 MiB and sends nothing holds one chunk; doubling keeps copying linear.
  constexpr std::size_t kChunk = 256 * 1024;
  std::vector<std::uint8_t>& body = scratch.body;
  body.clear();
  const std::size_t fds_with_header = fds.size();
  have = 0;
  while (have < length) {
    if (body.size() == have) body.resize(std::min<std::size_t>(length, std::max(kChunk, 2 * have)));
    std::size_t got = 0;
    if (Receive(socket_fd, body.data() + have, body.size() - have, got, fds, truncated,
                deadline) != Chunk::kData) {
      return ReadStatus::kBroken;
    }
    if (truncated || fds.size() != fds_with_header) return ReadStatus::kBroken;
    have += got;
  }

  std::optional<Frame> frame = DecodeBody(body.data(), body.size(), fds, limits);
  if (!frame) return ReadStatus::kBroken;
  out = std::move(*frame);
  return ReadStatus::kFrame;
}

bool WriteFrame(int socket_fd, const Frame& frame) {
  FrameScratch scratch;
  return WriteFrame(socket_fd, frame, scratch);
}

bool WriteFrame(int socket_fd, const Frame& frame, FrameScratch& scratch) {
  const TrimOnExit trim{scratch};
  EncodedFrame& encoded = scratch.encoded;
  if (!EncodeFrame(frame, encoded)) return false;
  return SendBytes(socket_fd, encoded.bytes.data(), encoded.bytes.size(), encoded.fds);
}

namespace {

// The deadline for the whole of `length` bytes from now, from the socket's timeout;
// none without one.
std::optional<Deadline> SendDeadline(int socket_fd, std::size_t length) {
  timeval timeout{};
  socklen_t size = sizeof(timeout);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) != 0 ||
      (timeout.tv_sec == 0 && timeout.tv_usec == 0)) {
    return std::nullopt;
  }
  using std::chrono::microseconds;
  const auto base = std::chrono::seconds(timeout.tv_sec) + microseconds(timeout.tv_usec);
  const auto pace = microseconds(std::uint64_t{length} * 1'000'000 / kMinSendBytesPerSecond);
  return std::chrono::steady_clock::now() + base + pace;
}

}  // namespace

bool SendBytes(int socket_fd, const std::uint8_t* data, std::size_t length,
               const std::vector<int>& fds) {
  if (fds.size() > kMaxFdsPerFrame) return false;
  std::size_t left = length;
  bool fds_sent = fds.empty();
  // Never blocking in the call: the waits are ours, against one deadline, taken when
  // the socket first cannot take the rest (a send that fits costs no clock).
  bool waited = false;
  std::optional<Deadline> deadline;
  while (left > 0) {
    ssize_t n;
    if (!fds_sent) {
      iovec iov{const_cast<std::uint8_t*>(data), left};
      ControlBuffer control;
      std::memset(&control, 0, sizeof(control));
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.bytes;
      msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
      std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
      n = RetryEintr([&] { return ::sendmsg(socket_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT); });
    } else {
      n = RetryEintr([&] { return ::send(socket_fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT); });
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!waited) {
        waited = true;
        deadline = SendDeadline(socket_fd, length);
      }
      if (!WaitFor(socket_fd, POLLOUT, deadline)) return false;
      continue;
    }
    // The descriptors went with the first byte that left.
    if (n > 0) fds_sent = true;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

FrameReader::FrameReader() = default;
FrameReader::~FrameReader() = default;

bool FrameReader::HasCompleteFrame() const {
  if (broken_ || end_ - start_ < kHeaderLength) return false;
  const std::uint32_t length = LoadBigEndian32(buffer_.get() + start_);
  return end_ - start_ - kHeaderLength >= length;
}

void FrameReader::Release() {
  buffer_.reset();
  size_ = start_ = end_ = 0;
}

// One receive into the free end of the buffer, which is first made to hold the frame
// at start_ as far as its bytes arrive.
bool FrameReader::Receive(int socket_fd, std::optional<Deadline> deadline, ReadStatus& failure) {
  const std::size_t have = end_ - start_;
  // A frame's bytes move to the front once: later receives only append.
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, have);
    for (HeldFds& held : held_fds_) held.at -= start_;
    start_ = 0;
    end_ = have;
  }
  if (end_ == size_) {
    // The frame's whole length when known; the buffer grows with what arrives, not
    // with what a header claims, and doubling keeps copying linear.
    std::size_t want = kReadAhead;
    if (have >= kHeaderLength) {
      want = std::max(want, kHeaderLength + LoadBigEndian32(buffer_.get()));
    }
    const std::size_t grown = std::min(want, std::max(kReadAhead, 2 * size_));
    // Not value-initialised: pages the socket never writes are never touched.
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    if (have > 0) std::memcpy(bigger.get(), buffer_.get(), have);
    buffer_ = std::move(bigger);
    size_ = grown;
  }

  std::vector<DescriptorRef> arrived;
  bool truncated = false;
  std::size_t got = 0;
  switch (wire::Receive(socket_fd, buffer_.get() + end_, size_ - end_, got, arrived, truncated,
                        deadline)) {
    case Chunk::kError:
      failure = ReadStatus::kBroken;
      return false;
    case Chunk::kTimeout:
      failure = have == 0 ? ReadStatus::kTimeout : ReadStatus::kBroken;
      return false;
    case Chunk::kEnd:
      failure = have == 0 ? ReadStatus::kClosed : ReadStatus::kBroken;
      return false;
    case Chunk::kData:
      break;
  }
  const std::size_t chunk_start = end_;
  end_ += got;
  received_any_ = true;
  if (truncated) {
    failure = ReadStatus::kBroken;
    return false;
  }
  if (!arrived.empty()) {
    // They rode on the last send this receive took, and a send with descriptors holds
    // one frame: they are the last frame's to begin here. None beginning here means
    // they came inside a frame.
    std::size_t last = end_;
    for (std::size_t at = start_; at < end_;) {
      if (at >= chunk_start) last = at;
      if (end_ - at < kHeaderLength) break;
      const std::uint32_t length = LoadBigEndian32(buffer_.get() + at);
      if (length == 0 || length > kMaxBodyLength) break;
      at += kHeaderLength + length;
    }
    if (last == end_) {
      failure = ReadStatus::kBroken;
      return false;
    }
    held_fds_.push_back({last, std::move(arrived)});
  }
  return true;
}

ReadStatus FrameReader::Next(int socket_fd, Frame& out, std::optional<Deadline> deadline,
                             const DecodeLimits& limits) {
  if (broken_) return ReadStatus::kBroken;
  for (;;) {
    const std::size_t have = end_ - start_;
    if (have >= kHeaderLength) {
      const std::uint32_t length = LoadBigEndian32(buffer_.get() + start_);
      if (length == 0 || length > limits.max_body) break;
      if (!checked_) {
        if (check_ && !check_(length)) break;
        checked_ = true;
      }
      if (have - kHeaderLength >= length) {
        std::vector<DescriptorRef> fds;
        if (!held_fds_.empty() && held_fds_.front().at == start_) {
          fds = std::move(held_fds_.front().fds);
          held_fds_.erase(held_fds_.begin());
        }
        std::optional<Frame> frame =
            DecodeBody(buffer_.get() + start_ + kHeaderLength, length, fds, limits);
        start_ += kHeaderLength + length;
        checked_ = false;
        if (start_ == end_) {
          start_ = end_ = 0;
          // Let go of a buffer that one large frame made large.
          if (size_ > FrameScratch::kKeptCapacity) Release();
        }
        if (!frame) break;
        out = std::move(*frame);
        return ReadStatus::kFrame;
      }
    }
    ReadStatus failure = ReadStatus::kBroken;
    if (!Receive(socket_fd, deadline, failure)) {
      if (failure == ReadStatus::kBroken) break;
      return failure;
    }
  }
  broken_ = true;
  held_fds_.clear();
  Release();
  return ReadStatus::kBroken;
}

}  // namespace privhelper::wire
