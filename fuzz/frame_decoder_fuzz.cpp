// Feeds arbitrary bytes to the body decoder. Whatever decodes must encode again,
// decode to the same frame, and encode to the same bytes a second time.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "wire/wire.h"

namespace {

using privhelper::Array;
using privhelper::Descriptor;
using privhelper::DescriptorRef;
using privhelper::Dictionary;
using privhelper::Value;
namespace wire = privhelper::wire;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<DescriptorRef> MakeDescriptors() {
  std::vector<DescriptorRef> fds;
  std::FILE* null = std::fopen("/dev/null", "r");
  Check(null != nullptr);
  for (int i = 0; i < 2; ++i) {
    fds.push_back(Descriptor::Duplicate(fileno(null)));
    Check(fds.back() != nullptr);
  }
  std::fclose(null);
  return fds;
}

// Like ==, but doubles compare by their bits so a NaN equals itself.
bool Same(const Value& a, const Value& b);

bool Same(const Dictionary& a, const Dictionary& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.items()[i].first != b.items()[i].first) return false;
    if (!Same(a.items()[i].second, b.items()[i].second)) return false;
  }
  return true;
}

bool Same(const Value& a, const Value& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* d = a.get_if<double>()) {
    return std::bit_cast<std::uint64_t>(*d) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
  }
  if (const auto* array = a.get_if<Array>()) {
    const auto& other = *b.get_if<Array>();
    if (array->size() != other.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (!Same((*array)[i], other[i])) return false;
    }
    return true;
  }
  if (const auto* map = a.get_if<Dictionary>()) return Same(*map, *b.get_if<Dictionary>());
  return a == b;
}

// The holders a re-encoded frame's descriptor numbers stand for.
std::vector<DescriptorRef> Lookup(const std::vector<int>& numbers, const std::vector<DescriptorRef>& pool) {
  std::vector<DescriptorRef> out;
  for (int number : numbers) {
    DescriptorRef match;
    for (const auto& fd : pool) {
      if (fd->get() == number) match = fd;
    }
    Check(match != nullptr);
    out.push_back(match);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<DescriptorRef> fds = MakeDescriptors();

  const std::optional<wire::Frame> frame = wire::DecodeBody(data, size, fds);
  if (!frame) return 0;

  // Our encoder picks the smallest forms except for floats (always 8 bytes), so a body
  // grows at most twofold; a larger one may not fit the limit again.
  wire::EncodedFrame first;
  if (!wire::EncodeFrame(*frame, first)) {
    Check(size > wire::kMaxBodyLength / 2);
    return 0;
  }
  Check(first.bytes.size() > wire::kHeaderLength);
  const std::size_t length = first.bytes.size() - wire::kHeaderLength;
  Check(((std::size_t{first.bytes[0]} << 24) | (std::size_t{first.bytes[1]} << 16) |
         (std::size_t{first.bytes[2]} << 8) | std::size_t{first.bytes[3]}) == length);

  // Our own encoding may be twice the request it came from: read back as a reply.
  const std::optional<wire::Frame> again = wire::DecodeBody(
      first.bytes.data() + wire::kHeaderLength, length, Lookup(first.fds, fds), wire::kReplyLimits);
  Check(again.has_value());
  Check(again->id == frame->id && again->reply_to == frame->reply_to);
  Check(Same(again->body, frame->body));

  wire::EncodedFrame second;
  Check(wire::EncodeFrame(*again, second));
  Check(second.bytes == first.bytes && second.fds == first.fds);
  return 0;
}
