#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "fakes/fake_command_platform.h"
#include "fakes/fake_process_records.h"
#include "fakes/fakes.h"
#include "inspect/name_arguments.h"
#include "inspect/open_files.h"
#include "inspect/process_record_query.h"
#include "wire/wire.h"

namespace privhelper {
namespace {

using testing::FakeLog;
using testing::FakeProcessRecords;
using testing::FdOutcome;
using testing::RecordingConnection;
using testing::RecordsCall;

// Looks a row up in the same table the production code uses, so the expected flavor and record
// size come from there and need no second copy in the tests.
const RecordMember& Member(std::string_view key) {
  for (const RecordMember& m : kRecordMembers) {
    if (m.key == key) return m;
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, so a valid reference
  // still has to be returned below.
  ADD_FAILURE() << "no member " << key;
  return kRecordMembers[0];
}

// The pattern the fake writes for a proc_pidinfo record.
Data PidInfoBytes(int flavor, int size) {
  Data bytes(static_cast<std::size_t>(size));
  // The cast keeps the low 8 bits, so the pattern repeats every 256 bytes. A flavor shifts it by
  // 16 per step, so records of two flavors less than 16 apart differ at every byte, and a query
  // with the wrong flavor cannot match by chance.
  for (int i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(flavor * 16 + i);
  return bytes;
}

Data RusageBytes() {
  Data bytes(RUSAGE_INFO_V3_SIZE, 0);
  // Even offsets hold their own number and odd ones stay 0: offset 2 holds 2, offset 3 holds 0.
  // Leftover bytes in the odd places of a reply would therefore fail the comparison.
  for (int i = 0; i < RUSAGE_INFO_V3_SIZE; i += 2) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return bytes;
}

// `key` picks the member under test and also names the data in the reply. `has_data` is true just
// in the rows whose result is 1: a failed query must not send a partly filled record.
struct RecordCase {
  const char* name;
  std::string key;
  Dictionary request;
  int call_result;
  std::vector<RecordsCall> calls;
  std::int64_t result;
  bool has_data;
  std::vector<std::string> log;
};

TEST(ProcessRecordQueryTest, MembersFollowTheirRows) {
  // This is 2^32 - 1, whose low 32 bits read as -1. Its row shows that the pid is truncated before
  // its sign is tested and that the log prints the truncated value.
  const std::int64_t kMinus1 = 4294967295;
  // For the proc_pidinfo members only a return equal to the record size succeeds: pidinfo takes
  // 136, while 135, 0, -1 and even 232 give result 0. rusage replies with the return value plus
  // one, so 0 gives 1, -1 gives 0 and 5 gives 6, with data for the first alone. A negative pid is
  // logged by every member except pidinfo.
  const std::vector<RecordCase> cases = {
      {"pidinfo complete", "pidinfo", {{"pidinfo", ""}, {"pid", 77}}, 136,
       {{"proc_pidinfo", 77, PROC_PIDTBSDINFO, 0, 136}}, 1, true, {}},
      {"pidinfo short", "pidinfo", {{"pidinfo", ""}, {"pid", 77}}, 135,
       {{"proc_pidinfo", 77, PROC_PIDTBSDINFO, 0, 136}}, 0, false, {}},
      {"pidinfo zero", "pidinfo", {{"pidinfo", ""}, {"pid", 77}}, 0,
       {{"proc_pidinfo", 77, PROC_PIDTBSDINFO, 0, 136}}, 0, false, {}},
      {"pidinfo negative return", "pidinfo", {{"pidinfo", ""}, {"pid", 77}}, -1,
       {{"proc_pidinfo", 77, PROC_PIDTBSDINFO, 0, 136}}, 0, false, {}},
      {"pidinfo overlong return", "pidinfo", {{"pidinfo", ""}, {"pid", 77}}, 232,
       {{"proc_pidinfo", 77, PROC_PIDTBSDINFO, 0, 136}}, 0, false, {}},
      {"pidinfo negative pid logs nothing", "pidinfo", {{"pidinfo", ""}, {"pid", -1}}, 136, {}, 0,
       false, {}},
      {"pidinfo absent pid is 0", "pidinfo", {{"pidinfo", ""}}, 136,
       {{"proc_pidinfo", 0, PROC_PIDTBSDINFO, 0, 136}}, 1, true, {}},
      {"pidinfo pid truncated to 1", "pidinfo", {{"pidinfo", ""}, {"pid", std::int64_t{4294967297}}},
       136, {{"proc_pidinfo", 1, PROC_PIDTBSDINFO, 0, 136}}, 1, true, {}},
      {"taskinfo complete", "taskinfo", {{"taskinfo", ""}, {"pid", 5}}, 96,
       {{"proc_pidinfo", 5, PROC_PIDTASKINFO, 0, 96}}, 1, true, {}},
      {"taskinfo short", "taskinfo", {{"taskinfo", ""}, {"pid", 5}}, 95,
       {{"proc_pidinfo", 5, PROC_PIDTASKINFO, 0, 96}}, 0, false, {}},
      {"taskinfo negative pid logs", "taskinfo", {{"taskinfo", ""}, {"pid", kMinus1}}, 96, {}, 0,
       false, {"Invalid PID: -1"}},
      {"taskallinfo complete", "taskallinfo", {{"taskallinfo", ""}, {"pid", 9}}, 232,
       {{"proc_pidinfo", 9, PROC_PIDTASKALLINFO, 0, 232}}, 1, true, {}},
      {"taskallinfo 136 is not enough", "taskallinfo", {{"taskallinfo", ""}, {"pid", 9}}, 136,
       {{"proc_pidinfo", 9, PROC_PIDTASKALLINFO, 0, 232}}, 0, false, {}},
      {"taskallinfo lowest pid logs", "taskallinfo",
       {{"taskallinfo", ""}, {"pid", std::int64_t{2147483648}}}, 232, {}, 0, false,
       {"Invalid PID: -2147483648"}},
      {"regioninfo complete", "regioninfo", {{"regioninfo", ""}, {"pid", 3}}, 96,
       {{"proc_pidinfo", 3, PROC_PIDREGIONINFO, 0, 96}}, 1, true, {}},
      {"regioninfo negative pid logs", "regioninfo", {{"regioninfo", ""}, {"pid", -7}}, 96, {}, 0,
       false, {"Invalid PID: -7"}},
      {"rusage success", "rusage", {{"rusage", ""}, {"pid", 4}}, 0,
       {{"proc_pid_rusage", 4, RUSAGE_INFO_V3, 0, 232}}, 1, true, {}},
      {"rusage failure", "rusage", {{"rusage", ""}, {"pid", 4}}, -1,
       {{"proc_pid_rusage", 4, RUSAGE_INFO_V3, 0, 232}}, 0, false, {}},
      {"rusage own return value", "rusage", {{"rusage", ""}, {"pid", 4}}, 5,
       {{"proc_pid_rusage", 4, RUSAGE_INFO_V3, 0, 232}}, 6, false, {}},
      {"rusage negative pid logs", "rusage", {{"rusage", ""}, {"pid", -1}}, 0, {}, 0, false,
       {"Invalid PID: -1"}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordMember& member = Member(c.key);
    FakeProcessRecords records;
    // Both results get the same value because the member decides which of the two calls is made.
    records.pidinfo_result = c.call_result;
    records.rusage_result = c.call_result;
    FakeLog log;
    RecordingConnection remote;
    ProcessRecordQuery(records, log).Handle(member, Request{3, c.request, &remote}, remote);
    EXPECT_EQ(records.calls, c.calls);
    EXPECT_EQ(log.lines(), c.log);
    // Rows with a refused pid never reach the fake, so the state of the buffer can be checked only
    // where a call was expected.
    if (!c.calls.empty() && c.key == "rusage") EXPECT_TRUE(records.rusage_buffer_was_zero);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply_to, 3u);
    const std::string tag = "reply_" + c.key;
    // The tag is both key and value. The record itself goes under the bare key, and only on
    // success, so a stray data member in a failure reply breaks the equality.
    Dictionary expected{{tag, tag}, {"result", Value(c.result)}};
    if (c.has_data) {
      expected.Set(c.key, c.key == "rusage" ? RusageBytes()
                                            : PidInfoBytes(member.flavor, member.record_size));
    }
    EXPECT_EQ(sent[0].body, expected);
  }
}

TEST(ProcessRecordQueryTest, EveryMemberIsServedThroughTheTableAndWorksWithoutAReply) {
  testing::FakeCommandPlatform daemon;
  const FakeProcessRecords& records = daemon.records;
  RecordingConnection remote;
  for (const RecordMember& member : kRecordMembers) {
    SCOPED_TRACE(std::string(member.key));
    ASSERT_NE(daemon.Find(member.key), nullptr);
    (*daemon.Find(member.key))(Request{0, {{std::string(member.key), ""}, {"pid", 1}}, &remote},
                                 remote);
  }
  // Pid 1 passes the sign test, so each member makes exactly one platform call. A smaller count
  // would mean that a handler skipped its work because no reply was wanted.
  EXPECT_EQ(records.calls.size(), kRecordMembers.size());
  EXPECT_TRUE(remote.sent().empty());
}

// The bytes the platform writes and the length it returns are set apart, so that a row can make
// them disagree.
struct NameCase {
  const char* name;
  Dictionary request;
  std::string platform_name;
  int call_result;
  std::vector<RecordsCall> calls;
  std::string reply;
};

TEST(PidNameTest, NameRules) {
  // As long as the buffer offered to proc_name, which leaves no room for a terminating NUL. The
  // name has to be built from the returned length.
  const std::string longest(255, 'n');
  // The return value is taken as a byte count: "abcdef" with 3 gives "abc", and "ghost" with 0 or
  // -1 gives an empty name although bytes were written.
  const std::vector<NameCase> cases = {
      {"a name", {{"pidname", ""}, {"pid", 12}}, "systemd", 7, {{"proc_name", 12, 0, 0, 255}},
       "systemd"},
      {"the length decides, not the bytes", {{"pidname", ""}, {"pid", 12}}, "abcdef", 3,
       {{"proc_name", 12, 0, 0, 255}}, "abc"},
      {"zero return", {{"pidname", ""}, {"pid", 12}}, "ghost", 0, {{"proc_name", 12, 0, 0, 255}}, ""},
      {"negative return", {{"pidname", ""}, {"pid", 12}}, "ghost", -1,
       {{"proc_name", 12, 0, 0, 255}}, ""},
      {"255 bytes fill the buffer", {{"pidname", ""}, {"pid", 12}}, longest, 255,
       {{"proc_name", 12, 0, 0, 255}}, longest},
      {"negative pid makes no call", {{"pidname", ""}, {"pid", -1}}, "x", 1, {}, ""},
      {"absent pid is 0", {{"pidname", ""}}, "kernel", 6, {{"proc_name", 0, 0, 0, 255}}, "kernel"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRecords records;
    records.name = c.platform_name;
    records.name_result = c.call_result;
    RecordingConnection remote;
    HandlePidName(records, Request{2, c.request, &remote}, remote);
    EXPECT_EQ(records.calls, c.calls);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    // There is no result member, so a refused pid, a failed call and an empty name all look the
    // same to the client.
    EXPECT_EQ(sent[0].body, (Dictionary{{"reply_pidname", c.reply}}));
  }
}

// `names` lists the sysctl names in the order they must be asked for: first the one for the size,
// then the one that ends in the pid. A shorter list shows where the fetch gave up.
struct ArgumentsCase {
  const char* name;
  std::int64_t pid;
  int argmax_result;
  std::int32_t argmax;
  int procargs_result;
  std::vector<std::vector<int>> names;
  std::int64_t result;
  bool has_data;
  std::vector<std::string> log;
};

TEST(ArgumentsTest, FetchAndReply) {
  // The handler must pass this block on unparsed, with its embedded NULs and its leading count.
  const Data block = {2, 0, 0, 0, '/', 'x', 0, 0, 'a', 0, 'b', 0, 'E', '=', '1', 0};
  // The size comes first, and without a usable one the second query must not happen. With -5 the
  // size query itself succeeds, but no block of that size can be had, so the row still expects one
  // name and result 0.
  const std::vector<ArgumentsCase> cases = {
      {"success", 42, 0, 4096, 0, {{1, 8}, {1, 49, 42}}, 1, true, {}},
      {"argmax fails", 42, -1, 4096, 0, {{1, 8}}, 0, false, {}},
      {"procargs fails", 42, 0, 4096, -1, {{1, 8}, {1, 49, 42}}, 0, false, {}},
      {"negative argmax cannot be allocated", 42, 0, -5, 0, {{1, 8}}, 0, false, {}},
      {"negative pid", -1, 0, 4096, 0, {}, 0, false, {"Invalid PID: -1"}},
  };
  for (const ArgumentsCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRecords records;
    records.argmax_result = c.argmax_result;
    records.argmax = c.argmax;
    records.procargs_result = c.procargs_result;
    records.procargs = block;
    FakeLog log;
    RecordingConnection remote;
    HandleArguments(records, log, Request{4, {{"arguments", ""}, {"pid", c.pid}}, &remote}, remote);
    EXPECT_EQ(records.sysctl_names, c.names);
    EXPECT_EQ(log.lines(), c.log);
    Dictionary expected{{"reply_arguments", "reply_arguments"}, {"result", Value(c.result)}};
    if (c.has_data) expected.Set("arguments", block);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, expected);
  }
}

struct EnvironmentCase {
  const char* name;
  Data block;          // what the platform reports
  std::size_t kept;    // bytes a sender without the environment set gets
};

// A sender without the `environment` set gets the block up to its last argument; one
// with it (the built-in client) gets every byte.
TEST(ArgumentsTest, EnvironmentOnlyWithItsSet) {
  const Data env_block = {2, 0, 0, 0, '/', 'x', 0, 0, 'a', 0, 'b', 0, 'S', '=', '1', 0, 'T', '=', 0};
  const Data long_path = {1, 0, 0, 0, '/', 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 'z', 0, 'E', '=', 0};
  const Data aligned_path = {1, 0, 0, 0, '/', 'a', 'b', 0, 'z', 0, 'E', '=', 0};
  const Data empty_args = {3, 0, 0, 0, '/', 0, 0, 0, 0, 'a', 0, 0, 'E', '=', 0};
  const std::vector<EnvironmentCase> cases = {
      {"environment after two arguments", env_block, 12},
      {"path padded to the next multiple of 8", long_path, 18},
      {"path whose NUL ends on a multiple of 8", aligned_path, 10},
      {"empty arguments count as arguments", empty_args, 12},
      {"no environment: all of it", {1, 0, 0, 0, '/', 0, 0, 0, 'a', 0}, 10},
      {"fewer strings than argc: all of it", {5, 0, 0, 0, '/', 0, 0, 0, 'a', 0}, 10},
      {"argument without its NUL: all of it", {1, 0, 0, 0, '/', 0, 0, 0, 'a', 'b'}, 10},
      {"negative argc keeps the path only", {0xff, 0xff, 0xff, 0xff, '/', 0, 0, 0, 'E', '=', 0}, 8},
      {"shorter than its count", {1, 0}, 2},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool environments : {false, true}) {
      SCOPED_TRACE(environments ? "with environment" : "read alone");
      FakeProcessRecords records;
      records.procargs = c.block;
      FakeLog log;
      RecordingConnection remote;
      Request request{4, {{"arguments", ""}, {"pid", 42}}, &remote};
      request.environments = [environments] { return environments; };
      HandleArguments(records, log, request, remote);
      const auto sent = remote.sent();
      ASSERT_EQ(sent.size(), 1u);
      const Value* data = sent[0].body.Find("arguments");
      ASSERT_NE(data, nullptr);
      ASSERT_NE(data->get_if<Data>(), nullptr);
      const std::size_t kept = environments ? c.block.size() : c.kept;
      EXPECT_EQ(*data->get_if<Data>(), Data(c.block.begin(), c.block.begin() + static_cast<std::ptrdiff_t>(kept)));
    }
  }
}

// Capacity and length are separate: 100 bytes are offered, 37 come back, and only those 37 belong
// to the result.
TEST(ArgumentsTest, BlockIsSizedByArgmaxAndCutToTheReportedLength) {
  FakeProcessRecords records;
  records.argmax = 100;
  records.procargs = Data(37, 'q');
  const ProcessArguments fetched = FetchProcessArguments(records, 8);
  // An assertion that stops the test, because the block is read further down and holds nothing
  // useful after a failed fetch.
  ASSERT_EQ(fetched.status, 0);
  EXPECT_EQ(fetched.length, 37u);
  ASSERT_EQ(records.calls.size(), 2u);
  EXPECT_EQ(records.calls[0].arg, 4u) << "KERN_ARGMAX reads a 4-byte integer";
  EXPECT_EQ(records.calls[1].arg, 100u) << "the block's capacity is KERN_ARGMAX";
  EXPECT_EQ(Data(fetched.block.get(), fetched.block.get() + fetched.length), Data(37, 'q'));
}

// `outcomes` gives, per descriptor, the return value, errno and path of its record call.
// `record_calls` names the descriptors that must be asked for, so it leaves out those that are not
// vnodes and those after the point where the scan ends. `fds` and `paths` run in parallel.
struct FilesCase {
  const char* name;
  std::vector<std::pair<std::int32_t, std::uint32_t>> list;
  int extra_bytes;
  std::map<int, FdOutcome> outcomes;
  std::vector<int> record_calls;  // descriptors asked for
  Array fds;
  Array paths;
};

TEST(OpenFileListerTest, ScanRules) {
  const std::uint32_t V = PROX_FDTYPE_VNODE;
  const std::vector<FilesCase> cases = {
      {"vnodes only, in list order",
       {{7, V}, {3, PROX_FDTYPE_SOCKET}, {1, V}, {4, PROX_FDTYPE_PIPE}, {9, PROX_FDTYPE_KQUEUE}},
       0, {{7, {1200, 0, "/seven"}}, {1, {1200, 0, "/one"}}}, {7, 1}, {7, 1}, {"/seven", "/one"}},
      {"no vnode entry", {{3, PROX_FDTYPE_SOCKET}, {4, PROX_FDTYPE_PIPE}}, 0, {}, {}, {}, {}},
      {"12 bytes: one entry", {{5, V}}, 4, {{5, {1200, 0, "/five"}}}, {5}, {5}, {"/five"}},
      {"4 bytes: nothing", {}, 4, {}, {}, {}, {}},
      {"EBADF and ENOENT leave a descriptor out",
       {{1, V}, {2, V}, {3, V}, {4, V}}, 0,
       {{1, {1200, 0, "/a"}}, {2, {0, EBADF, "/b"}}, {3, {-1, ENOENT, "/c"}},
        {4, {1200, 0, "/d"}}},
       {1, 2, 3, 4}, {1, 4}, {"/a", "/d"}},
      {"another errno ends the scan at the third vnode",
       {{1, V}, {8, PROX_FDTYPE_SOCKET}, {2, V}, {3, V}, {4, V}}, 0,
       {{1, {1200, 0, "/a"}}, {2, {1200, 0, "/b"}}, {3, {0, 13, "/c"}}, {4, {1200, 0, "/d"}}},
       {1, 2, 3}, {1, 2}, {"/a", "/b"}},
      {"the process ended mid-scan: nothing of it is answered",
       {{1, V}, {2, V}, {3, V}}, 0,
       {{1, {1200, 0, "/a"}}, {2, {0, ESRCH, "/b"}}, {3, {1200, 0, "/c"}}},
       {1, 2}, {}, {}},
      {"a short return without errno ends the scan",
       {{1, V}, {2, V}}, 0, {{1, {1199, 0, "/a"}}, {2, {1200, 0, "/b"}}}, {1}, {}, {}},
      {"more than a record counts as complete", {{6, V}}, 0, {{6, {1300, 0, "/six"}}}, {6}, {6},
       {"/six"}},
  };
  for (const FilesCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRecords records;
    records.SetList(c.list, c.extra_bytes);
    records.fd_outcomes = c.outcomes;
    FakeLog log;
    RecordingConnection remote;
    OpenFileLister(records, log).Handle(Request{6, {{"pidfiles", ""}, {"pid", 50}}, &remote}, remote);

    std::vector<RecordsCall> calls = {
        {"proc_pidinfo", 50, PROC_PIDLISTFDS, 0, -1},
        {"proc_pidinfo", 50, PROC_PIDLISTFDS, 0, records.list_size_result}};
    for (int fd : c.record_calls) {
      calls.push_back({"proc_pidfdinfo", 50, fd, PROC_PIDFDVNODEPATHINFO, 1200});
    }
    EXPECT_EQ(records.calls, calls);
    // errno is cleared before every record call.
    EXPECT_EQ(records.errno_seen_at_call, std::vector<int>(c.record_calls.size(), 0));
    EXPECT_TRUE(log.lines().empty());
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"reply_pidfiles", "reply_pidfiles"},
                                        {"result", 1},
                                        {"pidfds", c.fds},
                                        {"pidfiles", c.paths}}));
  }
}

struct ListFailureCase {
  const char* name;
  int size_result;
  int list_result;
  int calls;
};

TEST(OpenFileListerTest, FailedListQueriesGiveEmptyLists) {
  // A failed size query must prevent the second call, hence 1 in the first two rows. Seven bytes
  // are less than one 8-byte entry, so that answer counts as an empty list.
  const std::vector<ListFailureCase> cases = {
      {"size query 0", 0, 16, 1},
      {"size query negative", -1, 16, 1},
      {"list query 0", 64, 0, 2},
      {"list query negative", 64, -1, 2},
      {"list query 7", 64, 7, 2},
  };
  for (const ListFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRecords records;
    // Two vnodes are listed so that empty arrays can only come from the failed query. The
    // overrides follow SetList, so the row's results stand whatever it stored.
    records.SetList({{1, PROX_FDTYPE_VNODE}, {2, PROX_FDTYPE_VNODE}});
    records.list_size_result = c.size_result;
    records.list_result = c.list_result;
    FakeLog log;
    RecordingConnection remote;
    OpenFileLister(records, log).Handle(Request{6, {{"pidfiles", ""}, {"pid", 50}}, &remote}, remote);
    EXPECT_EQ(records.calls.size(), static_cast<std::size_t>(c.calls));
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    // A failed query still reports result 1 with both arrays present, unlike a refused pid, whose
    // reply has result 0 and no arrays.
    EXPECT_EQ(sent[0].body, (Dictionary{{"reply_pidfiles", "reply_pidfiles"},
                                        {"result", 1},
                                        {"pidfds", Array{}},
                                        {"pidfiles", Array{}}}));
  }
}

TEST(OpenFileListerTest, NegativePidIsRefusedWithItsLogLine) {
  // Both values are -1 once cut to 32 bits, so they must give the same log line and reply.
  for (std::int64_t pid : {std::int64_t{-1}, std::int64_t{4294967295}}) {
    SCOPED_TRACE(pid);
    FakeProcessRecords records;
    FakeLog log;
    RecordingConnection remote;
    OpenFileLister(records, log).Handle(Request{6, {{"pidfiles", ""}, {"pid", pid}}, &remote}, remote);
    EXPECT_TRUE(records.calls.empty());
    // The wording is matched exactly, and this command writes "pid" in lower case where the record
    // queries write "PID".
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Invalid pid: -1"});
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"reply_pidfiles", "reply_pidfiles"}, {"result", 0}}));
  }
}

TEST(OpenFileListerTest, ListsStayTheSameLengthForEveryMixOfOutcomes) {
  // Every combination of outcomes for four vnode descriptors.
  const FdOutcome kinds[] = {{1200, 0, "/ok"}, {0, EBADF, "/bad"}, {0, ENOENT, "/gone"},
                             {0, 5, "/eio"}};
  // Four outcomes for each of four descriptors make 4^4 = 256 mixes.
  for (int mix = 0; mix < 256; ++mix) {
    SCOPED_TRACE(mix);
    FakeProcessRecords records;
    records.SetList({{0, PROX_FDTYPE_VNODE}, {1, PROX_FDTYPE_VNODE}, {2, PROX_FDTYPE_VNODE},
                     {3, PROX_FDTYPE_VNODE}});
    Array expected_fds;
    bool ended = false;
    for (int fd = 0; fd < 4; ++fd) {
      // Each descriptor takes two bits of `mix`, the lowest for descriptor 0. Mix 12 is binary
      // 00001100: descriptor 0 gets 0 (/ok), descriptor 1 gets 3 (/eio), and 2 and 3 get 0 again.
      // The scan ends at 1, so the expected list is just {0}.
      const FdOutcome& outcome = kinds[(mix >> (2 * fd)) & 3];
      records.fd_outcomes[fd] = outcome;
      // The outcome is stored before this check, so descriptors after the end would still succeed
      // if asked. A lister that scanned too far would return extra entries and fail.
      if (ended) continue;
      if (outcome.result == 1200) expected_fds.emplace_back(static_cast<std::int64_t>(fd));
      if (outcome.error == 5) ended = true;
    }
    FakeLog log;
    RecordingConnection remote;
    OpenFileLister(records, log).Handle(Request{6, {{"pidfiles", ""}, {"pid", 1}}, &remote}, remote);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    // These pointers reach into the local `sent`, which must stay in scope as long as they are
    // used.
    const Array* fds = sent[0].body.Find("pidfds")->get_if<Array>();
    const Array* paths = sent[0].body.Find("pidfiles")->get_if<Array>();
    ASSERT_TRUE(fds != nullptr && paths != nullptr);
    EXPECT_EQ(*fds, expected_fds);
    ASSERT_EQ(fds->size(), paths->size());
    // The failing outcomes carry paths of their own, so this catches one of them slipping into the
    // list.
    for (const Value& path : *paths) EXPECT_EQ(path, Value("/ok"));
  }
}

// A table of long paths larger than a message: the lists end at the last whole entry
// that fits, the reply encodes into one frame, and no record call is made past the end.
TEST(OpenFileListerTest, AListLargerThanAMessageEndsWithTheLastEntryThatFits) {
  // Enough for both cases to overflow: the long paths alone come to about 30.7 million bytes, and
  // the alternating ones to about 15.4 million.
  constexpr int kDescriptors = 30000;
  // The slash and the filler make one byte less than the capacity, the longest path that still
  // leaves room for a terminating NUL.
  const std::string long_path = "/" + std::string(VNODE_PATH_CAPACITY - 2, 'p');
  // The path is a function of the descriptor, so the fake's set-up and the later check draw on the
  // same rule.
  struct Case {
    const char* name;
    std::function<std::string(int)> path;
  };
  const std::vector<Case> cases = {
      {"every path 1023 bytes", [&](int) { return long_path; }},
      // A short path after the cut is not taken either: the list is a prefix.
      {"long and short paths alternate", [&](int fd) { return fd % 2 == 0 ? long_path : "/s"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRecords records;
    std::vector<std::pair<std::int32_t, std::uint32_t>> list;
    for (int fd = 0; fd < kDescriptors; ++fd) {
      list.emplace_back(fd, PROX_FDTYPE_VNODE);
      records.fd_outcomes[fd] = {1200, 0, c.path(fd)};
    }
    records.SetList(list);
    FakeLog log;
    RecordingConnection remote;
    OpenFileLister(records, log).Handle(Request{6, {{"pidfiles", ""}, {"pid", 50}}, &remote}, remote);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    const Array* fds = sent[0].body.Find("pidfds")->get_if<Array>();
    const Array* paths = sent[0].body.Find("pidfiles")->get_if<Array>();
    ASSERT_TRUE(fds != nullptr && paths != nullptr);
    ASSERT_EQ(fds->size(), paths->size());
    ASSERT_GT(fds->size(), 0u);
    // Together with the check above, this proves that a cut took place: a full list or an empty
    // one would make the prefix check below say nothing.
    ASSERT_LT(fds->size(), static_cast<std::size_t>(kDescriptors));
    // Descriptors were listed as 0, 1, 2 and so on, so finding number i at position i shows that
    // nothing was skipped or reordered before the cut.
    for (std::size_t i = 0; i < fds->size(); ++i) {
      ASSERT_EQ((*fds)[i], Value(static_cast<std::int64_t>(i)));
      ASSERT_EQ((*paths)[i], Value(c.path(static_cast<int>(i))));
    }
    EXPECT_EQ(sent[0].body.GetInt64("result"), 1);
    // Two list queries, the listed descriptors and the one that did not fit.
    EXPECT_EQ(records.calls.size(), 2 + fds->size() + 1);

    wire::EncodedFrame encoded;
    ASSERT_TRUE(wire::EncodeFrame({0, 6, sent[0].body}, encoded)) << "the reply cannot be sent";
    // Cut near the limit, not needlessly short of it: the budget counts memory too, so
    // short paths cost more there than on the wire.
    EXPECT_GT(encoded.bytes.size(), 13u * 1024 * 1024);
  }
}

TEST(InspectionCommandsTest, ServedThroughTheTable) {
  testing::FakeCommandPlatform daemon;
  FakeProcessRecords& records = daemon.records;
  const FakeLog& log = daemon.log;
  RecordingConnection remote;
  // Only pidname needs a scripted answer. The other two requests carry pid -1 and are refused
  // before they touch the records.
  records.name = "n";
  records.name_result = 1;
  ASSERT_NE(daemon.Find("pidname"), nullptr);
  ASSERT_NE(daemon.Find("arguments"), nullptr);
  ASSERT_NE(daemon.Find("pidfiles"), nullptr);
  (*daemon.Find("pidname"))(Request{1, {{"pidname", ""}, {"pid", 2}}, &remote}, remote);
  (*daemon.Find("arguments"))(Request{2, {{"arguments", ""}, {"pid", -1}}, &remote}, remote);
  (*daemon.Find("pidfiles"))(Request{3, {{"pidfiles", ""}, {"pid", -1}}, &remote}, remote);
  const auto sent = remote.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The three replies have different keys, which shows that each name in the table leads to its
  // own handler.
  EXPECT_EQ(sent[0].body, (Dictionary{{"reply_pidname", "n"}}));
  EXPECT_EQ(sent[1].body, (Dictionary{{"reply_arguments", "reply_arguments"}, {"result", 0}}));
  EXPECT_EQ(sent[2].body, (Dictionary{{"reply_pidfiles", "reply_pidfiles"}, {"result", 0}}));
}

}  // namespace
}  // namespace privhelper
