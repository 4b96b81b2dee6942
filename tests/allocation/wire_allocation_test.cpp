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

// The largest count of one-byte elements whose body fits `limit`.
constexpr std::uint32_t OneByteElementsIn(std::uint32_t limit) { return limit - 6 - 5; }

Bytes BinOf(std::uint32_t length) {
  Bytes bin = kValuePrefix;
  bin.insert(bin.end(), {0xc6, static_cast<std::uint8_t>(length >> 24),
                         static_cast<std::uint8_t>(length >> 16),
                         static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  bin.resize(bin.size() + length, 0x5a);
  return bin;
}

TEST(WireDecoding, RequestMemoryStaysWithinItsBound) {
  const std::uint32_t request = kRequestLimits.max_body;
  // The outer array's 3 and the body map's key and value are values too.
  const auto most_values = static_cast<std::uint32_t>(kRequestLimits.elements - 5);
  const struct {
    const char* name;
    Bytes body;
    bool accepted;
  } cases[] = {
      // Each nil would be a 40-byte value: about 670 MB for a 16 MiB body.
      {"a full reply's length of nils", ArrayOf(OneByteElementsIn(kMaxBodyLength), {0xc0}), false},
      {"a request's length of nils", ArrayOf(OneByteElementsIn(request), {0xc0}), false},
      {"a request's length of one-character strings", ArrayOf(OneByteElementsIn(request) / 2, {0xa1, 'x'}), false},
      {"a request's length of empty arrays", ArrayOf(OneByteElementsIn(request), {0x90}), false},
      {"the most values a request holds", ArrayOf(most_values, {0xc0}), true},
      {"one value more", ArrayOf(most_values + 1, {0xc0}), false},
      {"as many empty maps", ArrayOf(most_values, {0x80}), true},
      {"a request's length of data", BinOf(OneByteElementsIn(request)), true},
      {"one byte more of data", BinOf(OneByteElementsIn(request) + 1), false},
  };
  const std::size_t budget = kRequestLimits.factor * request + kRequestLimits.allowance;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
  const auto frame = DecodeBody(body.data(), body.size(), {}, kReplyLimits);
  ASSERT_TRUE(frame.has_value());
  const Array* values = frame->body.Find("v")->get_if<Array>();
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->size(), 1u << 20);
}

}  // namespace
}  // namespace privhelper::wire
