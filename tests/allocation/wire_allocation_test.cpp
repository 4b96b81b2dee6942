// What decoding costs in memory, counted by the allocation hooks of this binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "allocation/allocation_hooks.h"
#include "wire/wire.h"

namespace privhelper::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::AllocationTracking;

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// [1, 0, {"v": <value>}] up to the value.
const Bytes kValuePrefix = {0x93, 0x01, 0x00, 0x81, 0xa1, 'v'};

std::optional<Frame> Decode(const Bytes& body) { return DecodeBody(body.data(), body.size(), {}); }

TEST(WireDecoding, HugeDeclaredCountsCostNothing) {
  {
    // The tracker sees allocations at all.
    AllocationTracking tracking;
    void* p = ::operator new(4u << 20);
    ::operator delete(p);
    ASSERT_GE(tracking.allocated(), 4u << 20);
  }
  // What decoding the rejected bodies may cost besides honest reservations.
  constexpr std::size_t kSmall = 4096;
  // An outer array honestly claims kFiller elements, then an inner one claims as
  // many again: each claim alone fits the bytes left, the two together do not.
  constexpr std::uint32_t kFiller = 1000;
  Bytes owed_together = Concat(kValuePrefix, {0xdd, 0, 0, kFiller >> 8, kFiller & 0xff,
                                              0xdd, 0, 0, kFiller >> 8, kFiller & 0xff});
  owed_together.resize(owed_together.size() + kFiller, 0xc0);

  const Bytes& p = kValuePrefix;
  const struct {
    const char* name;
    Bytes body;
    std::size_t budget;
  } cases[] = {
      {"array claiming 16 Mi elements", Concat(p, {0xdd, 0x01, 0x00, 0x00, 0x00, 0xc0}), kSmall},
      {"array claiming 4 Gi elements", Concat(p, {0xdd, 0xff, 0xff, 0xff, 0xff, 0xc0, 0xc0}), kSmall},
      {"map claiming 4 Gi pairs", Concat(p, {0xdf, 0xff, 0xff, 0xff, 0xff, 0xa1, 'a', 0xc0}), kSmall},
      {"array16 claiming 65535", Concat(p, {0xdc, 0xff, 0xff, 0xc0, 0xc0}), kSmall},
      {"nested claims adding up past the body", owed_together, kFiller * sizeof(Value) + kSmall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AllocationTracking tracking;
    const bool decoded = Decode(c.body).has_value();
    const std::size_t allocated = tracking.allocated();
    EXPECT_FALSE(decoded);
    EXPECT_LT(allocated, c.budget);
  }
}

// [1, 0, {"v": <array of `count` copies of `element`>}]
Bytes ArrayOf(std::uint32_t count, const Bytes& element) {
  Bytes body = kValuePrefix;
  body.push_back(0xdd);
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(count >> shift));
  if (element.size() == 1) {
    body.resize(body.size() + count, element[0]);
    return body;
  }
  body.reserve(body.size() + std::size_t{count} * element.size());
  for (std::uint32_t i = 0; i < count; ++i) body.insert(body.end(), element.begin(), element.end());
  return body;
}

// The largest count of one-byte elements whose body fits the limit.
constexpr std::uint32_t kNilsInAFullBody = kMaxBodyLength - 6 - 5;

TEST(WireDecoding, MemoryStaysProportionalToTheBody) {
  Bytes bin = kValuePrefix;
  const std::uint32_t bin_length = 1u << 20;
  bin.insert(bin.end(), {0xc6, 0x00, 0x10, 0x00, 0x00});
  bin.resize(bin.size() + bin_length, 0x5a);
  const struct {
    const char* name;
    Bytes body;
    bool accepted;
  } cases[] = {
      // Each nil would be a 40-byte value: about 670 MB for a 16 MiB body.
      {"a full body of nils in one array", ArrayOf(kNilsInAFullBody, {0xc0}), false},
      {"a megabyte of one-character strings", ArrayOf(1u << 19, {0xa1, 'x'}), false},
      {"a megabyte of empty arrays", ArrayOf(1u << 20, {0x90}), false},
      {"a megabyte of small integers", ArrayOf(1u << 20, {0x07}), false},
      {"a megabyte of data", bin, true},
      {"a thousand small integers", ArrayOf(1000, {0x07}), true},
      {"a thousand empty maps", ArrayOf(1000, {0x80}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t budget = kPeerDecodeFactor * c.body.size() + kDecodeAllowance;
    AllocationTracking tracking;
    const bool decoded = Decode(c.body).has_value();
    const std::size_t allocated = tracking.allocated();
    EXPECT_EQ(decoded, c.accepted);
    EXPECT_LE(allocated, budget);
  }
}

TEST(WireDecoding, TrustedRepliesDecodeEveryValidBody) {
  // The client's budget for the daemon's replies admits even the costliest body.
  const Bytes body = ArrayOf(1u << 20, {0xc0});
  const auto frame = DecodeBody(body.data(), body.size(), {}, kReplyDecodeFactor);
  ASSERT_TRUE(frame.has_value());
  const Array* values = frame->body.Find("v")->get_if<Array>();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->size(), 1u << 20);
}

}  // namespace
}  // namespace privhelper::wire
