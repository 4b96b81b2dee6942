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

// What one frame may be and cost to decode. A decoded body may hold in memory `factor`
// bytes per byte of the body on top of `allowance`, and at most `elements` values in
// all (0: as many as the body holds); a body past either breaks the frame before
// anything is sized after it.
struct DecodeLimits {
  std::uint32_t max_body;
  std::size_t factor;
  std::size_t allowance;
  std::uint64_t elements;
};

// A peer's request. The largest a command reads is a boot script's five strings, and
// execve takes no argument over 128 KiB: 1 MiB holds any of them whole, with room.
// No command reads more than a few values, so 4,096 leave room too. A request thus
// costs at most 1 MiB of bytes read and about 1.3 MiB decoded (see docs/protocol.md).
inline constexpr DecodeLimits kRequestLimits{1u << 20, 1, 256 * 1024, 4096};
// The daemon's replies to a client are trusted to the frame limit: they admit every
// valid body (a long array of nils costs 40 bytes per byte).
inline constexpr DecodeLimits kReplyLimits{kMaxBodyLength, 48, 64 * 1024, 0};

// No byte of a frame decodes to more than this (each value, key and container costs its
// parent's slot and its own node; wire.cpp holds the decoder to it), so a small frame's
// budget is far below the allowance.
inline constexpr std::uint64_t kDecodedPerByte = 512;

// What the decoder may spend on a frame of `length` body bytes under `limits`.
inline constexpr std::uint64_t DecodeBudget(std::uint64_t length, const DecodeLimits& limits) {
  const std::uint64_t by_limits = limits.factor * length + limits.allowance;
  const std::uint64_t by_bytes = kDecodedPerByte * length;
  return by_limits < by_bytes ? by_limits : by_bytes;
}

// The most a frame of `length` body bytes holds from its header until its values are
// let go: the bytes themselves and what they may decode to under `limits`.
inline constexpr std::uint64_t DecodeCost(std::uint32_t length, const DecodeLimits& limits) {
  return std::uint64_t{length} + DecodeBudget(length, limits);
}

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
// Nothing when the body breaks the rules or `limits`; nothing is sized past them.
std::optional<Frame> DecodeBody(const std::uint8_t* data, std::size_t length,
                                const std::vector<DescriptorRef>& fds,
                                const DecodeLimits& limits = kRequestLimits);

}  // namespace privhelper::wire
