// Frame bodies: one MessagePack array [id, reply_to, body] with strict checks on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/value.h"

namespace privhelper::wire {

inline std::uint32_t LoadBigEndian32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void StoreBigEndian32(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline constexpr std::uint32_t kMaxBodyLength = 16u * 1024u * 1024u;
inline constexpr std::size_t kHeaderLength = 4;
inline constexpr int kMaxDepth = 64;
inline constexpr std::int8_t kDescriptorExtType = 1;

// What a decoded body may hold in memory, as bytes per byte of the body, on top of a
// fixed allowance for small bodies. A peer's request gets a small multiple: a body
// that would decode into more (a long array of nils costs 40 bytes per byte) breaks
// the frame. The daemon's replies to a client are trusted to the frame limit: their
// factor admits every valid body.
inline constexpr std::size_t kPeerDecodeFactor = 8;
inline constexpr std::size_t kReplyDecodeFactor = 48;
inline constexpr std::size_t kDecodeAllowance = 64 * 1024;

struct Frame {
  std::uint64_t id = 0;
  std::uint64_t reply_to = 0;
  Dictionary body;
};

struct EncodedFrame {
  // The 4-byte big-endian length followed by the body.
  std::vector<std::uint8_t> bytes;
  // Descriptors in index order; they travel with the frame's first byte.
  std::vector<int> fds;
};

// False when the frame cannot travel: a string with a NUL, nesting deeper than
// kMaxDepth, a null descriptor, or a body over kMaxBodyLength.
bool EncodeFrame(const Frame& frame, EncodedFrame& out);

// Decodes one body. `fds` are the descriptors that came with the frame, in order.
// Nothing when the body breaks the rules or its decoded values would need more memory
// than `factor` bytes per byte of the body plus kDecodeAllowance; nothing is sized
// past that budget.
std::optional<Frame> DecodeBody(const std::uint8_t* data, std::size_t length,
                                const std::vector<DescriptorRef>& fds,
                                std::size_t factor = kPeerDecodeFactor);

}  // namespace privhelper::wire
