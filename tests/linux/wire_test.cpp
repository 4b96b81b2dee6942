/*
 * Checks that frames survive encoding and decoding, that the encoder's bytes are exact, and that
 * malformed, too deep or oversized bodies are refused. A frame is a four-byte big-endian length
 * followed by a MessagePack array of id, reply_to and a body map. Many tests put one value under
 * the key "v" and send it through RoundTrip, or append hand-built bytes to kValuePrefix and call
 * Decode. Descriptors travel beside the bytes: the encoder lists their numbers, the bytes hold
 * indices into that list, and the decoder is given a list of holders to index. A test therefore
 * has to keep its holders alive for as long as those numbers are compared.
 */
#include "wire/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace privhelper::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

// Each call opens the device again, so holders alive together have different numbers. The
// descriptor order test needs that to tell a, b and c apart.
DescriptorRef OpenDevNull() { return Descriptor::Adopt(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// [1, 0, {"v": <value>}] up to the value.
const Bytes kValuePrefix = {0x93, 0x01, 0x00, 0x81, 0xa1, 'v'};

// Passes no limits, so DecodeBody's default applies. That default is tighter than kReplyLimits:
// BodyLengthLimit shows a body the reply limits accept and this helper refuses.
std::optional<Frame> Decode(const Bytes& body, const std::vector<DescriptorRef>& fds = {}) {
  return DecodeBody(body.data(), body.size(), fds);
}

// Encodes, checks the header, and decodes with the very holders whose numbers went
// into EncodedFrame::fds so descriptors compare equal.
std::optional<Frame> RoundTrip(const Frame& frame, const std::vector<DescriptorRef>& pool) {
  EncodedFrame encoded;
  if (!EncodeFrame(frame, encoded)) {
    ADD_FAILURE() << "encode refused";
    return std::nullopt;
  }
  EXPECT_GE(encoded.bytes.size(), kHeaderLength);
  // What follows the header is the body, and the header has to state exactly this length, not
  // counting its own bytes.
  const std::size_t body_length = encoded.bytes.size() - kHeaderLength;
  // Each byte is widened to an unsigned 32-bit value before the shift; otherwise it would be
  // promoted to int, and a top byte of 0x80 or more would reach the sign bit. Bytes 0, 1, 0, 0
  // give 65536.
  const std::uint32_t header = (std::uint32_t{encoded.bytes[0]} << 24) |
                               (std::uint32_t{encoded.bytes[1]} << 16) |
                               (std::uint32_t{encoded.bytes[2]} << 8) | encoded.bytes[3];
  EXPECT_EQ(header, body_length);
  std::vector<DescriptorRef> fds;
  for (int fd : encoded.fds) {
    // The encoder lists a descriptor once for every place it appears, so the same number may come
    // up twice and has to lead back to the same holder. One entry in the pool is enough for both.
    DescriptorRef match;
    for (const auto& ref : pool) {
      if (ref->get() == fd) match = ref;
    }
    EXPECT_NE(match, nullptr) << "unknown descriptor " << fd;
    // Pushed even when no holder matched, so that later entries keep the positions the encoded
    // indices refer to.
    fds.push_back(match);
  }
  return DecodeBody(encoded.bytes.data() + kHeaderLength, body_length, fds);
}

// Builds the frame whose encoding starts with kValuePrefix: id 1, reply_to 0 and a map of one
// entry. This lets hand-built bytes and encoded frames be compared directly.
Frame WithValue(Value value) { return Frame{1, 0, Dictionary{{"v", std::move(value)}}}; }

TEST(WireRoundTrip, EveryValueType) {
  const DescriptorRef fd = OpenDevNull();
  ASSERT_NE(fd, nullptr);
  Dictionary nested{{"inner", Array{Value(1), Value("x"), Value(Null{})}}, {"flag", false}};
  // Many values sit next to a change of wire form. 127 fits in a single byte while 200 needs a
  // type byte and one more, and 70000 bytes are past the 65535 that a 16-bit length can state.
  const struct {
    const char* name;
    Value value;
  } cases[] = {
      {"nil", Null{}},
      {"empty string", std::string()},
      {"string", "hello"},
      {"utf-8 string", "gr\xc3\xbc\xc3\x9f"},
      {"long string", std::string(70000, 'x')},
      {"zero", 0},
      {"small positive", 127},
      {"one byte unsigned", 200},
      {"negative fixint", -32},
      {"negative", std::int64_t{-40000}},
      {"int64 max", kInt64Max},
      {"int64 min", kInt64Min},
      {"uint64 above int64", static_cast<std::uint64_t>(kInt64Max) + 1},
      {"uint64 max", kUint64Max},
      {"true", true},
      {"false", false},
      {"double", 0.1},
      {"negative double", -1e300},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"integral double", 2.0},
      {"negative integral double", -3145728.0},
      {"zero double", 0.0},
      {"double beyond int64", 1e19},
      {"empty data", Data{}},
      {"data with zero bytes", Data{0x00, 0xff, 0x00, 0x7f}},
      {"large data", Data(70000, 0xab)},
      {"empty array", Array{}},
      {"mixed array", Array{Value(1), Value("two"), Value(3.5), Value(Data{4}), Value(Null{})}},
      {"empty map", Dictionary{}},
      {"nested map", nested},
      {"descriptor", fd},
      {"descriptor in array", Array{Value(fd), Value(fd)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = WithValue(c.value);
    // The pool is offered in every case; only the descriptor cases draw on it, the last one twice.
    const std::optional<Frame> decoded = RoundTrip(frame, {fd});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->body, frame.body);
  }
}

TEST(WireRoundTrip, IdAndReplyTo) {
  // Both numbers use the whole unsigned range. 2^63, the reply_to of the fourth case, would turn
  // negative if it passed through a signed 64-bit integer.
  const struct {
    std::uint64_t id;
    std::uint64_t reply_to;
  } cases[] = {
      {0, 0},
      {1, 0},
      {0, 1},
      {static_cast<std::uint64_t>(kInt64Max), static_cast<std::uint64_t>(kInt64Max) + 1},
      {kUint64Max, kUint64Max},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << "/" << c.reply_to);
    const std::optional<Frame> decoded = RoundTrip(Frame{c.id, c.reply_to, {}}, {});
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->id, c.id);
    EXPECT_EQ(decoded->reply_to, c.reply_to);
    EXPECT_TRUE(decoded->body.empty());
  }
}

TEST(WireRoundTrip, FieldOrderPreserved) {
  Dictionary inner;
  // Neither this order nor the one of the outer map is sorted, so a dictionary or codec that
  // sorted its keys would fail at one of the two levels.
  for (const char* key : {"z", "b", "y", "a"}) inner.Set(key, key);
  Dictionary body;
  for (const char* key : {"zeta", "alpha", "mid", "beta", "aa"}) body.Set(key, 1);
  body.Set("inner", inner);

  const std::optional<Frame> decoded = RoundTrip(Frame{3, 0, body}, {});
  ASSERT_TRUE(decoded.has_value());
  std::vector<std::string> keys;
  for (const auto& item : decoded->body.items()) keys.push_back(item.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "mid", "beta", "aa", "inner"}));
  const Dictionary* decoded_inner = decoded->body.Find("inner")->get_if<Dictionary>();
  ASSERT_NE(decoded_inner, nullptr);
  keys.clear();
  for (const auto& item : decoded_inner->items()) keys.push_back(item.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "b", "y", "a"}));
}

TEST(WireIntegers, SignedUnsignedBoundary) {
  // The wire form of a non-negative integer does not tell which C++ type it came from. The decoder
  // therefore picks int64 whenever the number fits, so an unsigned 5 arrives signed, and uint64
  // only from 2^63 upwards.
  const struct {
    const char* name;
    Value sent;
    Value received;
  } cases[] = {
      {"int64 max stays int64", kInt64Max, kInt64Max},
      {"int64 max + 1 is uint64", static_cast<std::uint64_t>(kInt64Max) + 1,
       static_cast<std::uint64_t>(kInt64Max) + 1},
      {"uint64 max is uint64", kUint64Max, kUint64Max},
      {"small uint64 arrives as int64", std::uint64_t{5}, std::int64_t{5}},
      {"uint64 int64 max arrives as int64", static_cast<std::uint64_t>(kInt64Max), kInt64Max},
      {"minus one", std::int64_t{-1}, std::int64_t{-1}},
      {"int64 min", kInt64Min, kInt64Min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Frame> decoded = RoundTrip(WithValue(c.sent), {});
    ASSERT_TRUE(decoded.has_value());
    const Value* v = decoded->body.Find("v");
    ASSERT_NE(v, nullptr);
    // Compares which alternative the variant holds, so that a 5 of the wrong integer type is
    // caught apart from the comparison of the values.
    EXPECT_EQ(v->v.index(), c.received.v.index());
    EXPECT_EQ(*v, c.received);
  }
}

// Forms our encoder never writes but another sender may.
TEST(WireDecoding, HandBuiltBodiesAccepted) {
  const DescriptorRef fd = OpenDevNull();
  ASSERT_NE(fd, nullptr);
  // The decoder must not insist on the shortest form. The nine-byte 0xcf form of int64 max and the
  // 0xd0 form of 5 both end up as int64, and the float32 bytes 3f c0 00 00 become the double 1.5.
  // The ext8 entry gives its length, 4, then type 1, then the index 0 in four bytes.
  const struct {
    const char* name;
    Bytes value;
    Value expected;
  } cases[] = {
      {"uint64 form of int64 max", {0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kInt64Max},
      {"uint64 form of int64 max + 1", {0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0},
       static_cast<std::uint64_t>(kInt64Max) + 1},
      {"int64 form of int64 min", {0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}, kInt64Min},
      {"int8 form of a positive", {0xd0, 0x05}, std::int64_t{5}},
      {"uint8 255", {0xcc, 0xff}, std::int64_t{255}},
      {"negative fixint", {0xff}, std::int64_t{-1}},
      {"float32", {0xca, 0x3f, 0xc0, 0x00, 0x00}, 1.5},
      {"str8 empty", {0xd9, 0x00}, std::string()},
      {"str32", {0xdb, 0, 0, 0, 2, 'h', 'i'}, "hi"},
      {"bin8 empty", {0xc4, 0x00}, Data{}},
      {"descriptor as ext8", {0xc7, 0x04, 0x01, 0, 0, 0, 0}, fd},
      {"array16", {0xdc, 0x00, 0x01, 0xc3}, Array{Value(true)}},
      // Counts that use every byte left are still honest.
      {"array as long as the bytes left", {0x93, 0xc0, 0xc0, 0xc0}, Array{Null{}, Null{}, Null{}}},
      {"nested arrays using every byte", {0x92, 0x92, 0xc0, 0xc0, 0xc0},
       Array{Array{Null{}, Null{}}, Null{}}},
      {"map using every byte", {0x81, 0xa0, 0xc0}, Dictionary{{"", Null{}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix ends right after the key "v", so the appended bytes complete the map's only
    // entry, and any byte left over would make the body invalid.
    const std::optional<Frame> decoded = Decode(Concat(kValuePrefix, c.value), {fd});
    ASSERT_TRUE(decoded.has_value());
    const Value* v = decoded->body.Find("v");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->v.index(), c.expected.v.index());
    EXPECT_EQ(*v, c.expected);
  }
}

TEST(WireEncoding, ExactBytes) {
  const DescriptorRef fd = OpenDevNull();
  ASSERT_NE(fd, nullptr);
  // The first four bytes are the body's length. In the first case the array header, id, reply_to
  // and map header take 4 bytes and the three entries 3, 3 and 4, which makes 14; 200 costs one
  // byte more than 1 or -1 because it is above 127. In the second, 300 is 0x012c behind the 16-bit
  // type byte 0xcd.
  const struct {
    const char* name;
    Frame frame;
    // A descriptor is written as 0xd6, the extension with a four-byte payload, then type 1 and its
    // index in the frame's list. The descriptor's own number never enters the bytes, which is why
    // this table can state them in advance.
    Bytes bytes;
  } cases[] = {
      {"smallest integer forms", Frame{1, 0, {{"v", 1}, {"n", -1}, {"b", 200}}},
       {0, 0, 0, 14, 0x93, 0x01, 0x00, 0x83, 0xa1, 'v', 0x01, 0xa1, 'n', 0xff, 0xa1, 'b', 0xcc, 200}},
      {"uint64 and reply", Frame{0, 300, {{"u", kUint64Max}}},
       {0, 0, 0, 17, 0x93, 0x00, 0xcd, 0x01, 0x2c, 0x81, 0xa1, 'u', 0xcf, 0xff, 0xff, 0xff, 0xff,
        0xff, 0xff, 0xff, 0xff}},
      {"data and descriptor", Frame{2, 0, {{"d", Data{7}}, {"f", fd}}},
       {0, 0, 0, 17, 0x93, 0x02, 0x00, 0x82, 0xa1, 'd', 0xc4, 0x01, 0x07, 0xa1, 'f', 0xd6, 0x01, 0,
        0, 0, 0}},
      {"doubles stay doubles, sign of zero included", Frame{1, 0, {{"a", 1.0}, {"z", -0.0}}},
       {0, 0, 0, 26, 0x93, 0x01, 0x00, 0x82, 0xa1, 'a', 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0xa1,
        'z', 0xcb, 0x80, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedFrame encoded;
    ASSERT_TRUE(EncodeFrame(c.frame, encoded));
    EXPECT_EQ(encoded.bytes, c.bytes);
  }
}

TEST(WireEncoding, DescriptorsIndexedDepthFirstInFieldOrder) {
  const DescriptorRef a = OpenDevNull();
  const DescriptorRef b = OpenDevNull();
  const DescriptorRef c = OpenDevNull();
  ASSERT_TRUE(a && b && c);
  // The holder a occurs twice, at the top and inside a map within the list, to show that
  // occurrences are numbered and not distinct descriptors.
  const Frame frame{1, 0,
                    {{"first", a},
                     {"list", Array{Value(b), Value(Dictionary{{"deep", a}})}},
                     {"last", c}}};
  EncodedFrame encoded;
  ASSERT_TRUE(EncodeFrame(frame, encoded));
  // Indices follow the walk: first is 0, the list's b is 1, the nested a is 2 and last is 3.
  // Merging the two a's would leave three entries and shift the index of last.
  EXPECT_EQ(encoded.fds, (std::vector<int>{a->get(), b->get(), a->get(), c->get()}));

  // The indices point into the list in that order: a shuffled list moves the values.
  const std::vector<DescriptorRef> shuffled = {c, a, b, b};
  const std::optional<Frame> decoded =
      DecodeBody(encoded.bytes.data() + kHeaderLength, encoded.bytes.size() - kHeaderLength, shuffled);
  ASSERT_TRUE(decoded.has_value());
  // Index 0 now picks c, index 1 picks a, and indices 2 and 3 both pick b, so every position holds
  // another descriptor than the one encoded.
  const Frame expected{1, 0,
                       {{"first", c},
                        {"list", Array{Value(a), Value(Dictionary{{"deep", b}})}},
                        {"last", b}}};
  EXPECT_EQ(decoded->body, expected.body);
}

TEST(WireEncoding, RefusesWhatCannotTravel) {
  // The strings are built with an explicit length because a constructor taking only the literal
  // would stop at the first NUL and drop the very byte under test. In the last case the data alone
  // is as long as a whole body may be, so the key and headers around it push the body over.
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"NUL in a string", WithValue(std::string("a\0b", 3))},
      {"NUL in a key", Frame{1, 0, {{std::string("k\0", 2), 1}}}},
      {"NUL in a nested key", WithValue(Dictionary{{std::string("\0", 1), 1}})},
      {"NUL in a string in an array", WithValue(Array{Value("ok"), Value(std::string("\0", 1))})},
      {"null descriptor", WithValue(DescriptorRef())},
      {"null descriptor in a map", WithValue(Dictionary{{"fd", DescriptorRef()}})},
      {"body over the limit", WithValue(Data(kMaxBodyLength, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EncodedFrame encoded;
    EXPECT_FALSE(EncodeFrame(c.frame, encoded));
  }
}

TEST(WireEncoding, BodyLengthLimit) {
  // The bin32 header does not change size between these lengths, so the overhead
  // measured on a smaller body holds for the one at the limit.
  constexpr std::size_t kProbe = 70000;
  EncodedFrame probe;
  ASSERT_TRUE(EncodeFrame(WithValue(Data(kProbe, 0)), probe));
  // Comes to 11: the six bytes of kValuePrefix and the five of a bin32 header. The probe has to be
  // longer than 65535 bytes, or a shorter header would be measured.
  const std::size_t overhead = probe.bytes.size() - kHeaderLength - kProbe;

  EncodedFrame at_limit;
  ASSERT_TRUE(EncodeFrame(WithValue(Data(kMaxBodyLength - overhead, 0)), at_limit));
  EXPECT_EQ(at_limit.bytes.size(), kHeaderLength + kMaxBodyLength);
  // A body this long needs the header's top byte, which stays 0 below 16 MiB, so an encoder that
  // dropped or misplaced that byte would be caught here.
  EXPECT_EQ(at_limit.bytes[0], 0x01);
  EXPECT_EQ(at_limit.bytes[1], 0x00);
  // As large as a reply may be; a request may be far smaller.
  const Bytes body(at_limit.bytes.begin() + kHeaderLength, at_limit.bytes.end());
  EXPECT_TRUE(DecodeBody(body.data(), body.size(), {}, kReplyLimits));
  // The same bytes are refused under the default limits, so the decision lies with the limits and
  // not with the content.
  EXPECT_FALSE(Decode(body));

  EncodedFrame over;
  // One byte of data more, with everything else equal, must be refused by the encoder itself.
  EXPECT_FALSE(EncodeFrame(WithValue(Data(kMaxBodyLength - overhead + 1, 0)), over));
}

TEST(WireDecoding, BrokenBodiesRejected) {
  const DescriptorRef fd = OpenDevNull();
  ASSERT_NE(fd, nullptr);
  const Bytes& p = kValuePrefix;
  // With one holder in the list, index 0 is valid, so the cases with a wrong extension type or
  // payload size are refused for their form and not for their index. A key written as a1 61 and
  // again as d9 01 61 is the same text in two forms, so duplicates have to be found by text and
  // not by raw bytes.
  const struct {
    const char* name;
    Bytes body;
    // Either 0, for an empty list of holders, or 1 for the single open descriptor.
    std::size_t fds;
  } cases[] = {
      {"empty", {}, 1},
      {"outer is a map", {0x81, 0xa1, 'v', 0xc0}, 1},
      {"outer is a scalar", {0x01}, 1},
      {"outer array of two", {0x92, 0x01, 0x00}, 1},
      {"outer array of four", {0x94, 0x01, 0x00, 0x80, 0xc0}, 1},
      {"negative id", {0x93, 0xff, 0x00, 0x80}, 1},
      {"string id", {0x93, 0xa1, '1', 0x00, 0x80}, 1},
      {"nil id", {0x93, 0xc0, 0x00, 0x80}, 1},
      {"float reply_to", {0x93, 0x01, 0xca, 0x3f, 0x80, 0, 0, 0x80}, 1},
      {"array reply_to", {0x93, 0x01, 0x90, 0x80}, 1},
      {"body is an array", {0x93, 0x01, 0x00, 0x90}, 1},
      {"body is nil", {0x93, 0x01, 0x00, 0xc0}, 1},
      {"trailing byte", {0x93, 0x01, 0x00, 0x80, 0xc0}, 1},
      {"truncated before a value", {0x93, 0x01, 0x00, 0x81, 0xa1, 'v'}, 1},
      {"truncated string", Concat(p, {0xa3, 'a', 'b'}), 1},
      {"reserved type byte", Concat(p, {0xc1}), 1},
      {"extension type 2", Concat(p, {0xd6, 0x02, 0, 0, 0, 0}), 1},
      {"extension type -1", Concat(p, {0xd6, 0xff, 0, 0, 0, 0}), 1},
      {"descriptor with 1-byte payload", Concat(p, {0xd4, 0x01, 0x00}), 1},
      {"descriptor with 8-byte payload", Concat(p, {0xd7, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}), 1},
      {"descriptor with 3-byte payload", Concat(p, {0xc7, 0x03, 0x01, 0, 0, 0}), 1},
      {"descriptor with empty payload", Concat(p, {0xc7, 0x00, 0x01}), 1},
      {"integer key", {0x93, 0x01, 0x00, 0x81, 0x01, 0xc0}, 1},
      {"bin key", {0x93, 0x01, 0x00, 0x81, 0xc4, 0x01, 'a', 0xc0}, 1},
      {"nil key", {0x93, 0x01, 0x00, 0x81, 0xc0, 0xc0}, 1},
      {"array key", {0x93, 0x01, 0x00, 0x81, 0x90, 0xc0}, 1},
      {"map key", {0x93, 0x01, 0x00, 0x81, 0x80, 0xc0}, 1},
      {"key of a nested map not a string", Concat(p, {0x81, 0x01, 0xc0}), 1},
      {"repeated key", {0x93, 0x01, 0x00, 0x82, 0xa1, 'a', 0xc0, 0xa1, 'a', 0x01}, 1},
      {"repeated key in another form", {0x93, 0x01, 0x00, 0x82, 0xa1, 'a', 0xc0, 0xd9, 0x01, 'a', 0xc0}, 1},
      {"repeated key in a nested map", Concat(p, {0x82, 0xa1, 'a', 0xc0, 0xa1, 'a', 0x01}), 1},
      {"NUL in a key", {0x93, 0x01, 0x00, 0x81, 0xa2, 'a', 0x00, 0xc0}, 1},
      {"NUL in a string", Concat(p, {0xa2, 'a', 0x00}), 1},
      {"NUL alone", Concat(p, {0xa1, 0x00}), 1},
      {"NUL in a string in an array", Concat(p, {0x91, 0xa1, 0x00}), 1},
      {"descriptor index past the list", Concat(p, {0xd6, 0x01, 0, 0, 0, 1}), 1},
      {"descriptor index far past the list", Concat(p, {0xd6, 0x01, 0xff, 0xff, 0xff, 0xff}), 1},
      {"descriptor with none sent", Concat(p, {0xd6, 0x01, 0, 0, 0, 0}), 0},
      {"map longer than the body", Concat(p, {0x85, 0xa1, 'a', 0xc0}), 1},
      {"array longer than the body", Concat(p, {0xdd, 0x01, 0x00, 0x00, 0x00}), 1},
  };
  // The last two bodies announce more than they hold: 0x85 promises five entries with three bytes
  // left, and the 0xdd count promises 16777216 elements with none left. Such counts must be
  // refused rather than believed.
  const std::vector<DescriptorRef> one = {fd};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(c.body, c.fds == 0 ? std::vector<DescriptorRef>{} : one).has_value());
  }
}

// Depth as in the wire rules: the body map is 1, each container inside adds one.
Value Nested(bool maps, int depth) {
  // The innermost container is empty and already counts as level 2, since WithValue adds the body
  // map as level 1.
  Value v = maps ? Value(Dictionary{}) : Value(Array{});
  // Adds depth - 2 wrappers from the inside out. Depth 4 runs twice, giving [[[]]] for arrays,
  // which with the body map makes four levels.
  for (int d = depth; d > 2; --d) {
    v = maps ? Value(Dictionary{{"v", v}}) : Value(Array{v});
  }
  return v;
}

// Writes what Nested describes, but from the outside in, as the bytes run. Depth 4 with arrays is
// the prefix, then 91 91 90. The loop bounds of the two functions must stay alike, or the boundary
// test compares different depths.
Bytes NestedBytes(bool maps, int depth) {
  Bytes body = kValuePrefix;
  for (int d = depth; d > 2; --d) {
    if (maps) {
      body.insert(body.end(), {0x81, 0xa1, 'v'});
    } else {
      body.push_back(0x91);
    }
  }
  // The empty map or array that closes the nesting and takes up the last level.
  body.push_back(maps ? 0x80 : 0x90);
  return body;
}

TEST(WireDepth, Boundary) {
  const struct {
    const char* name;
    bool maps;
    int depth;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", false, kMaxDepth, true},
      {"arrays one past", false, kMaxDepth + 1, false},
      {"maps at the limit", true, kMaxDepth, true},
      {"maps one past", true, kMaxDepth + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame frame = WithValue(Nested(c.maps, c.depth));
    const Bytes body = NestedBytes(c.maps, c.depth);
    EncodedFrame encoded;
    // Encoder and decoder are tried separately. The encoder refuses a frame that is too deep, so
    // only hand-built bytes can show that the decoder refuses it as well.
    EXPECT_EQ(EncodeFrame(frame, encoded), c.accepted);
    const std::optional<Frame> decoded = Decode(body);
    EXPECT_EQ(decoded.has_value(), c.accepted);
    // Past the limit there are neither encoded bytes nor a decoded frame to look at.
    if (c.accepted) {
      // Also ties the two builders together: if their depths drifted apart, the bytes would differ
      // here.
      EXPECT_EQ(Bytes(encoded.bytes.begin() + kHeaderLength, encoded.bytes.end()), body);
      EXPECT_EQ(decoded->body, frame.body);
    }
  }
}

}  // namespace
}  // namespace privhelper::wire

namespace privhelper::wire {
namespace {

// A body map of `count` distinct keys "k0", "k1", ..., then `repeat` again if set.
std::vector<std::uint8_t> ManyKeys(std::uint32_t count, const std::string& repeat) {
  // 0xdf is the map header with a 32-bit count. It is used for small maps too, so the layout does
  // not depend on the number of keys.
  std::vector<std::uint8_t> body = {0x93, 0x01, 0x00, 0xdf};
  const std::uint32_t total = count + (repeat.empty() ? 0 : 1);
  // Writes the count with the highest byte first. Forty keys and a repeat give 41, written as 00
  // 00 00 29.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(total >> shift));
  auto key = [&body](const std::string& text) {
    // The one-byte string header has room for lengths up to 31; the longest key built here, such
    // as "k4999", has five characters. Longer text would spill into the type bits.
    body.push_back(static_cast<std::uint8_t>(0xa0 | text.size()));
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0xc0);
  };
  for (std::uint32_t i = 0; i < count; ++i) key("k" + std::to_string(i));
  if (!repeat.empty()) key(repeat);
  return body;
}

TEST(WireLargeMaps, RepeatedKeysFoundAtAnySize) {
  // The sizes lie around 32 and far beyond it, and the repeated key is the first, the last or one
  // deep inside, so a check that looked only at neighbours or at small maps would miss some of
  // them.
  const struct {
    std::uint32_t count;
    std::string repeat;
    bool accepted;
  } cases[] = {
      {31, "", true},     {31, "k0", false},   {32, "k31", false}, {33, "", true},
      {40, "k0", false},  {40, "k39", false},  {5000, "", true},   {5000, "k4321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " keys, then " + c.repeat);
    const std::vector<std::uint8_t> body = ManyKeys(c.count, c.repeat);
    // The budget of a trusted reply: what is looked at here is the duplicate check.
    const std::optional<Frame> frame = DecodeBody(body.data(), body.size(), {}, kReplyLimits);
    ASSERT_EQ(frame.has_value(), c.accepted);
    if (frame) {
      ASSERT_EQ(frame->body.size(), c.count);
      // Together with the size, the last key shows that a large map arrives complete and in the
      // order sent.
      EXPECT_EQ(frame->body.items().back().first, "k" + std::to_string(c.count - 1));
    }
  }
}

// The budget of a small frame is its bytes times kDecodedPerByte, far below the
// allowance: the costliest shapes a byte can take decode within it.
TEST(WireBudget, TheCostliestShapesDecodeWithinTheBoundPerByte) {
  const DecodeLimits by_bytes_alone{kMaxBodyLength, kDecodedPerByte, 0, 0};
  // [1, 0, {"v": [nil x n]}], [1, 0, {"v": [[], [], ...]}], and maps of empty-valued
  // one-letter keys, past the size at which keys go into a set.
  const auto array_of = [](std::uint8_t element, std::uint16_t count) {
    // Each element is one byte and a complete value, so a small body decodes into many values.
    // 4000 is 0x0fa0, written as 0f a0, and the whole body takes 6 + 3 + 4000 = 4009 bytes.
    Bytes body = kValuePrefix;
    body.insert(body.end(), {0xdc, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
    body.insert(body.end(), count, element);
    return body;
  };
  const Bytes nils = array_of(0xc0, 4000);
  const Bytes empty_arrays = array_of(0x90, 4000);
  const Bytes empty_maps = array_of(0x80, 4000);
  const Bytes keys = ManyKeys(3000, "");
  // Pointers are listed so that the loop does not copy the bodies.
  for (const Bytes* body : {&nils, &empty_arrays, &empty_maps, &keys}) {
    SCOPED_TRACE(body->size());
    EXPECT_TRUE(DecodeBody(body->data(), body->size(), {}, by_bytes_alone));
  }
  // What the bound saves a small request: the kill no-op's budget, against the allowance.
  EXPECT_LT(DecodeCost(23, kRequestLimits), 16u * 1024);
  // A body of 1 MiB is charged two bytes for each of its own, 2097152, plus the full allowance,
  // while the 23 bytes above stay below 16384.
  EXPECT_EQ(DecodeCost(1u << 20, kRequestLimits), (1u << 20) * 2 + kRequestLimits.allowance);
}

}  // namespace
}  // namespace privhelper::wire
