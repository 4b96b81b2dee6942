#include "inspect/process_table.h"

#include <gtest/gtest.h>

#include "fakes/fake_command_platform.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeProcessRecords;
using testing::RecordingConnection;

Data PidList(const std::vector<std::uint32_t>& pids) {
  Data bytes;
  for (std::uint32_t pid : pids) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(pid >> shift));
  }
  return bytes;
}

std::vector<std::uint32_t> Count(std::uint32_t n) {
  std::vector<std::uint32_t> pids;
  for (std::uint32_t pid = 1; pid <= n; ++pid) pids.push_back(pid);
  return pids;
}

std::vector<int> AsRead(const std::vector<std::uint32_t>& pids) { return {pids.begin(), pids.end()}; }

struct TableCase {
  const char* name;
  Dictionary request;
  std::set<int> failing;
  std::vector<int> read;     // pids read, in order
  std::int64_t result;       // the reply's "result"
  std::size_t records;       // records in the reply's data (none when refused)
  int flavor = PROC_PIDTASKALLBRIEF;
};

TEST(TaskAllTableTest, PidListRulesAndRows) {
  const std::vector<TableCase> cases = {
      {"no pid list", {{"taskalltable", ""}}, {}, {}, 0, 0},
      {"a pid list that is no data", {{"taskalltable", ""}, {"pids", 7}}, {}, {}, 0, 0},
      {"a list of partial integers", {{"taskalltable", ""}, {"pids", Data(6, 1)}}, {}, {}, 0, 0},
      {"past the bound", {{"taskalltable", ""}, {"pids", PidList(Count(kTablePidsPerRequest + 1))}}, {}, {}, 0, 0},
      {"an empty list", {{"taskalltable", ""}, {"pids", Data{}}}, {}, {}, 1, 0},
      {"the bound itself is served whole",
       {{"taskalltable", ""}, {"pids", PidList(Count(kTablePidsPerRequest))}}, {},
       AsRead(Count(kTablePidsPerRequest)), 1, kTablePidsPerRequest},
      {"0 and pids past the signed range are not read",
       {{"taskalltable", ""}, {"pids", PidList({7, 0, 0x80000000u, 0xffffffffu, 9})}}, {}, {7, 9}, 1, 2},
      {"a process gone meanwhile is left out",
       {{"taskalltable", ""}, {"pids", PidList({3, 4, 5})}}, {4}, {3, 4, 5}, 1, 2},
      {"a view's rows", {{"taskalltable", ""}, {"pids", PidList({3, 4})}, {"view", 1}}, {}, {3, 4}, 1, 2,
       PROC_PIDTASKALLVIEW},
      {"view 0 is the brief record", {{"taskalltable", ""}, {"pids", PidList({3})}, {"view", 0}}, {}, {3}, 1, 1},
      {"view 2^32 reads 0, as any integer argument",
       {{"taskalltable", ""}, {"pids", PidList({3})}, {"view", std::int64_t{1} << 32}}, {}, {3}, 1, 1},
      {"a view's rows obey the same pid rules",
       {{"taskalltable", ""}, {"pids", PidList({0, 6, 7})}, {"view", 1}}, {7}, {6, 7}, 1, 1, PROC_PIDTASKALLVIEW},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessRecords records;
    records.pidinfo_result = PROC_PIDTASKALLINFO_SIZE;
    records.failing_pids = c.failing;
    RecordingConnection remote;
    HandleTaskAllTable(records, Request{5, c.request, &remote}, remote);
    std::vector<int> read;
    for (const auto& call : records.calls) {
      EXPECT_EQ(call.flavor, c.flavor);
      EXPECT_EQ(call.size, PROC_PIDTASKALLINFO_SIZE);
      read.push_back(call.pid);
    }
    EXPECT_EQ(read, c.read);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply_to, 5u);
    const Dictionary& body = sent[0].body;
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.items()[0].first, "reply_taskalltable");
    EXPECT_EQ(body.GetInt64("result"), c.result);
    const Value* data = body.Find("taskalltable");
    if (c.result == 0) {
      EXPECT_EQ(data, nullptr);
      continue;
    }
    ASSERT_NE(data, nullptr);
    ASSERT_NE(data->get_if<Data>(), nullptr);
    const Data& rows = *data->get_if<Data>();
    ASSERT_EQ(rows.size(), c.records * PROC_PIDTASKALLINFO_SIZE);
    // Each row is a record as the reader wrote it, never a failed read's bytes.
    for (std::size_t at = 0; at < rows.size(); at += PROC_PIDTASKALLINFO_SIZE) {
      for (int i = 0; i < PROC_PIDTASKALLINFO_SIZE; ++i) {
        ASSERT_EQ(rows[at + static_cast<std::size_t>(i)], static_cast<std::uint8_t>(c.flavor * 16 + i));
      }
    }
  }
}

}  // namespace
}  // namespace privhelper
