// Decoding the daemon's records: every field read at the offset the layouts give,
// written here by hand, independently of the decoder's field lists.
#include <privhelper/records.h>

#include <gtest/gtest.h>

#include <cstring>
#include <tuple>

namespace privhelper {
namespace {

// Little-endian bytes put at fixed offsets.
class Bytes {
 public:
  // The buffer starts as zeros, so a field the test leaves unset reads as 0 and text shorter than
  // its field is followed by NULs. Writes are not bounds-checked: offset plus width must stay
  // within this size.
  explicit Bytes(std::size_t size) : data_(size, 0) {}
  Bytes& U32(std::size_t at, std::uint32_t v) { return Put(at, v, 4); }
  Bytes& U64(std::size_t at, std::uint64_t v) { return Put(at, v, 8); }
  // Copies the characters without a terminator, so a text as long as its field leaves no NUL
  // before the next field.
  Bytes& Text(std::size_t at, const std::string& text) {
    std::memcpy(data_.data() + at, text.data(), text.size());
    return *this;
  }
  const Data& data() const { return data_; }

 private:
  // Shifting puts the lowest byte first whatever the host's own byte order: 4242 is 0x1092, so its
  // four bytes become 92 10 00 00.
  Bytes& Put(std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) data_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  Data data_;
};

// A full 136-byte record, shared by the plain and the combined decoding tests. The words at
// offsets 8, 32, 40, 104 and 108 stay zero and are not checked; the last field starts at 128 and
// ends exactly at the record's end.
Bytes BsdBytes() {
  Bytes b(136);
  b.U32(0, 0x11).U32(4, 3).U32(12, 4242).U32(16, 1).U32(20, 1000).U32(24, 100).U32(28, 1001);
  b.U32(36, 1002).U32(44, 0xfeed);
  // The name takes offsets 64 to 95 and the 7 stored at 96 follows at once, so a decoder that
  // searched for a NUL beyond the field would return extra bytes. "sleep" covers the other case, a
  // text that ends early at a NUL.
  b.Text(48, "sleep").Text(64, std::string(32, 'n'));  // name fills all 32 bytes, no NUL
  // The cast keeps the two's complement pattern: -5 is stored as 0xfffffffb and has to come back
  // as a signed -5.
  b.U32(96, 7).U32(100, 4242).U32(112, 4243).U32(116, static_cast<std::uint32_t>(-5));
  b.U64(120, 1700000000).U64(128, 123456);
  return b;
}

// The three user ids differ (1000, 1001, 1002), so reading one of them at another's offset fails
// the test.
TEST(RecordsTest, BsdInfoFieldsAtTheirOffsets) {
  const auto r = DecodeBsdInfo(BsdBytes().data());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->flags, 0x11u);
  EXPECT_EQ(r->status, 3u);
  EXPECT_EQ(r->pid, 4242u);
  EXPECT_EQ(r->ppid, 1u);
  EXPECT_EQ(r->uid, 1000u);
  EXPECT_EQ(r->gid, 100u);
  EXPECT_EQ(r->ruid, 1001u);
  EXPECT_EQ(r->svuid, 1002u);
  EXPECT_EQ(r->reserved, 0xfeedu);
  EXPECT_EQ(r->comm.value, "sleep");
  EXPECT_EQ(r->name.value, std::string(32, 'n'));
  EXPECT_EQ(r->nfiles, 7u);
  EXPECT_EQ(r->pgid, 4242u);
  EXPECT_EQ(r->tpgid, 4243u);
  EXPECT_EQ(r->nice, -5);
  EXPECT_EQ(r->start_sec, 1700000000u);
  EXPECT_EQ(r->start_usec, 123456u);
}

TEST(RecordsTest, TaskInfoAndTaskAllInfo) {
  Bytes task(96);
  // 2^33 does not fit in 32 bits, so a decoder that read just the low half of this field would
  // give 0.
  task.U64(0, 1ull << 33).U64(8, 5 << 20).U64(16, 1500000000).U64(40, 9);
  task.U32(48, 1).U32(52, 100).U32(80, 77).U32(84, 3).U32(88, 1).U32(92, 20);
  const auto t = DecodeTaskInfo(task.data());
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_EQ(t->virtual_size, 1ull << 33);
  EXPECT_EQ(t->resident_size, 5u << 20);
  EXPECT_EQ(t->total_user, 1500000000u);
  EXPECT_EQ(t->threads_system, 9u);
  EXPECT_EQ(t->policy, 1);
  EXPECT_EQ(t->faults, 100);
  EXPECT_EQ(t->csw, 77);
  EXPECT_EQ(t->threadnum, 3);
  EXPECT_EQ(t->numrunning, 1);
  EXPECT_EQ(t->priority, 20);

  // The combined record is the 136-byte process part followed directly by the 96-byte task part,
  // 232 bytes in all. The task part's priority, at offset 92 on its own, therefore sits at 228
  // here.
  Data all = BsdBytes().data();
  all.insert(all.end(), task.data().begin(), task.data().end());
  const auto a = DecodeTaskAllInfo(all);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->pidinfo.pid, 4242u);
  EXPECT_EQ(a->pidinfo.comm.value, "sleep");
  EXPECT_EQ(a->taskinfo.resident_size, 5u << 20);
  EXPECT_EQ(a->taskinfo.priority, 20);
}

TEST(RecordsTest, RegionInfoAndRusage) {
  Bytes region(96);
  // The gaps between these offsets are fields the test does not look at. The size written at 88
  // ends at 96, the length of the whole record.
  region.U32(0, 5).U32(4, 7).U64(16, 0x2000).U32(24, 2).U32(36, 12).U32(76, 1);
  region.U64(80, 0x55550000).U64(88, 0x3000);
  const auto g = DecodeRegionInfo(region.data());
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(g->protection, 5u);
  EXPECT_EQ(g->max_protection, 7u);
  EXPECT_EQ(g->offset, 0x2000u);
  EXPECT_EQ(g->behavior, 2u);
  EXPECT_EQ(g->pages_resident, 12u);
  EXPECT_EQ(g->depth, 1u);
  EXPECT_EQ(g->address, 0x55550000u);
  EXPECT_EQ(g->size, 0x3000u);

  Bytes rusage(232);
  // The sixteen characters fill offsets 0 to 15 with no terminator, and the first number starts at
  // 16. Checking the first and last byte below shows the identifier is taken whole, as raw bytes
  // and not as text.
  rusage.Text(0, "0123456789abcdef").U64(16, 11).U64(24, 22).U64(64, 4096);
  // The value at 224 ends at 232, so the last eight bytes of the record are covered too.
  rusage.U64(80, 99).U64(144, 1 << 20).U64(152, 2 << 20).U64(224, 33);
  const auto u = DecodeRusageInfo(rusage.data());
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->uuid.value[0], '0');
  EXPECT_EQ(u->uuid.value[15], 'f');
  EXPECT_EQ(u->user_time, 11u);
  EXPECT_EQ(u->system_time, 22u);
  EXPECT_EQ(u->resident_size, 4096u);
  EXPECT_EQ(u->proc_start_abstime, 99u);
  EXPECT_EQ(u->diskio_bytesread, 1u << 20);
  EXPECT_EQ(u->diskio_byteswritten, 2u << 20);
  EXPECT_EQ(u->serviced_system_time, 33u);
}

// A record is accepted at its exact size alone: a longer one is refused rather than cut, a shorter
// one rather than filled up. Task and region records are both 96 bytes, which is why one list of
// wrong sizes serves both decoders.
TEST(RecordsTest, WrongSizesAreRefused) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  for (const Case& c : {Case{"empty", 0}, Case{"one short", 95}, Case{"one long", 97},
                        Case{"another record's size", 136}}) {
    SCOPED_TRACE(c.name);
    const auto task = DecodeTaskInfo(Data(c.size, 0));
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().kind, ErrorKind::kUndecodable);
    // The message has to quote the size that arrived, for example "95 bytes", so a mismatch can be
    // diagnosed from the error text.
    EXPECT_NE(task.error().message.find(std::to_string(c.size) + " bytes"), std::string::npos)
        << task.error().message;
    EXPECT_FALSE(DecodeRegionInfo(Data(c.size, 0)));
  }
  EXPECT_FALSE(DecodeBsdInfo(Data(135, 0)));
  EXPECT_FALSE(DecodeRusageInfo(Data(136, 0)));
  // 136 bytes is a complete process part with the task part absent, which is still refused. The
  // zero-filled 232 bytes on the next line pass, so content plays no part in this check.
  EXPECT_FALSE(DecodeTaskAllInfo(Data(136, 0)));
  EXPECT_TRUE(DecodeTaskAllInfo(Data(232, 0)));
}

// Builds a block of a four-byte little-endian count followed by the raw text. Going through the
// unsigned type gives a negative count its bit pattern, so -1 becomes ff ff ff ff. The text is a
// std::string because it has NULs inside, which a plain C string would be cut at.
Data Block(std::int32_t argc, const std::string& rest) {
  Data d(4);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(argc) >> (8 * i));
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

using namespace std::string_literals;

// Offsets count from the start of the block, including the four count bytes. The accepted cases
// fit padding up to a multiple of 8: the first path ends at 15 and gets one NUL, "/ab" ends at 8
// and gets none, "/bin/sh" ends at 12 and gets four. After that, the counted strings are arguments
// and the remaining ones are environment, so an empty string can be a real argument.
TEST(RecordsTest, ArgumentBlocks) {
  struct Case {
    const char* name;
    Data bytes;
    bool ok;
    ArgumentBlock expected;
  };
  // "/bin/sleep" + NUL ends at offset 15: one NUL pads to 16.
  const std::vector<Case> cases = {
      {"arguments and environment",
       Block(2, "/bin/sleep\0\0sleep\0 a b \0A=1\0B=\0"s),
       true,
       {"/bin/sleep", {"sleep", " a b "}, {"A=1", "B="}}},
      {"an empty argument", Block(2, "/bin/sleep\0\0sleep\0\0"s), true, {"/bin/sleep", {"sleep", ""}, {}}},
      {"path ending on a boundary", Block(1, "/ab\0x\0"s), true, {"/ab", {"x"}, {}}},
      {"an empty first argument after four NULs of padding", Block(1, "/bin/sh\0\0\0\0\0\0"s), true,
       {"/bin/sh", {""}, {}}},
      {"no arguments, nothing after the path", Block(0, "/bin/sh\0"s), true, {"/bin/sh", {}, {}}},
      {"padding that is not NUL", Block(1, "/bin/sleep\0Xsleep\0"s), false, {}},
      {"fewer arguments than counted", Block(3, "/bin/sleep\0\0sleep\0a\0"s), false, {}},
      {"unterminated environment", Block(1, "/bin/sleep\0\0sleep\0A=1"s), false, {}},
      {"unterminated path", Block(1, "/bin/sleep"s), false, {}},
      {"negative count", Block(-1, "/bin/sh\0"s), false, {}},
      {"no count", Data{1, 0}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = DecodeArgumentBlock(c.bytes);
    ASSERT_EQ(block.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(block.error().kind, ErrorKind::kUndecodable);
      EXPECT_FALSE(block.error().message.empty());
      // A refused block has no value to compare, so the checks below must not be reached.
      continue;
    }
    EXPECT_EQ(block->executable, c.expected.executable);
    EXPECT_EQ(block->arguments, c.expected.arguments);
    EXPECT_EQ(block->environment, c.expected.environment);
  }
}

// Entry i of the result joins entry i of both lists, so the lists must be present, equally long
// and of the right element types. One bad element refuses the whole reply instead of being
// skipped.
TEST(RecordsTest, OpenFileListsArePaired) {
  const auto files = DecodeOpenFiles(
      {{"reply_pidfiles", "reply_pidfiles"}, {"result", 1}, {"pidfds", Array{0, 7}},
       {"pidfiles", Array{"/dev/null", "/tmp/a b"}}});
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 2u);
  // The second entry is checked because it shows the pairing: 7 and "/tmp/a b" both come from
  // index 1, and the space in the path is kept.
  EXPECT_EQ((*files)[1].fd, 7);
  EXPECT_EQ((*files)[1].path, "/tmp/a b");

  const std::vector<std::pair<const char*, Dictionary>> bad = {
      {"lengths differ", {{"pidfds", Array{1}}, {"pidfiles", Array{}}}},
      {"lists absent", {{"result", 1}}},
      {"path not a string", {{"pidfds", Array{1}}, {"pidfiles", Array{2}}}},
      {"fd not an integer", {{"pidfds", Array{"1"}}, {"pidfiles", Array{"/x"}}}},
  };
  for (const auto& [name, reply] : bad) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(DecodeOpenFiles(reply));
  }
}

TEST(RecordsTest, ProcessorCountsAndTaggedReplies) {
  // Four different numbers, so two counts taken for each other would show.
  Dictionary info{{"logical_cpu_max", 8}, {"physical_cpu_max", 4}, {"logical_cpu", 6}, {"physical_cpu", 3}};
  const auto counts = DecodeProcessorCounts({{"cpuinfo", info}});
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->logical_cpu_max, 8);
  EXPECT_EQ(counts->physical_cpu_max, 4);
  EXPECT_EQ(counts->logical_cpu, 6);
  EXPECT_EQ(counts->physical_cpu, 3);
  // A missing count is an error and is not read as 0; a "cpuinfo" that is no dictionary is refused
  // as well.
  EXPECT_FALSE(DecodeProcessorCounts({{"cpuinfo", Dictionary{{"logical_cpu", 1}}}}));
  EXPECT_FALSE(DecodeProcessorCounts({{"cpuinfo", 1}}));

  const Data bytes(96, 1);
  const Dictionary success{{"reply_taskinfo", "reply_taskinfo"}, {"result", 1}, {"taskinfo", bytes}};
  // The result holds a pointer instead of a copy of the bytes. The reply is a named variable, so
  // it stays alive while the pointer is used.
  const Result<const Data*> ok = TaggedRecord(success, "taskinfo");
  ASSERT_TRUE(ok);
  EXPECT_EQ(**ok, bytes);
  const std::vector<std::tuple<const char*, Dictionary, ErrorKind>> cases = {
      {"failure", {{"reply_taskinfo", "reply_taskinfo"}, {"result", 0}}, ErrorKind::kFailed},
      {"failure with bytes", {{"reply_taskinfo", "reply_taskinfo"}, {"result", 0}, {"taskinfo", bytes}},
       ErrorKind::kFailed},
      {"tag of another value", {{"reply_taskinfo", "x"}, {"result", 1}, {"taskinfo", bytes}},
       ErrorKind::kUndecodable},
      {"another command's tag", {{"reply_pidinfo", "reply_pidinfo"}, {"result", 1}, {"taskinfo", bytes}},
       ErrorKind::kUndecodable},
      {"success without bytes", {{"reply_taskinfo", "reply_taskinfo"}, {"result", 1}}, ErrorKind::kUndecodable},
      {"bytes of the wrong type", {{"reply_taskinfo", "reply_taskinfo"}, {"result", 1}, {"taskinfo", "x"}},
       ErrorKind::kUndecodable},
  };
  // The two error kinds separate a daemon that reports failure from a reply that makes no sense.
  // Result 0 gives kFailed even when bytes come along, while a wrong tag, absent bytes or bytes of
  // another type give kUndecodable although the result is 1.
  for (const auto& [name, reply, kind] : cases) {
    SCOPED_TRACE(name);
    const Result<const Data*> tagged = TaggedRecord(reply, "taskinfo");
    ASSERT_FALSE(tagged);
    EXPECT_EQ(tagged.error().kind, kind);
    // Taking the value of a failed result throws, so a caller that skips the check does not go on
    // with a meaningless pointer.
    EXPECT_THROW((void)tagged.value(), BadResultAccess);
  }
}

}  // namespace
}  // namespace privhelper
