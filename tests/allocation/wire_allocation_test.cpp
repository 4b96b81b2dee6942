// What decoding costs in memory, counted by the allocation hooks of this binary.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "allocation/allocation_hooks.h"
#include "platform/linux/wire.h"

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

}  // namespace
}  // namespace privhelper::wire
