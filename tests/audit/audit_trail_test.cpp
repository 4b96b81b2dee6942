/*
 * Drives the audit trail with made-up clients and checks what reaches its sink: message id, line
 * of text and list of fields. Calls go to a Trail directly or through a ConnectionAudit, which
 * adds up what one connection did until End. The entries land in a recording sink that the tests
 * read back by index. Pacing tests pass small limits and a clock they move by hand, so the bucket
 * arithmetic comes out exact and nothing sleeps.
 */
#include "audit/audit_trail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace privhelper::audit {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of the entries in the order written, so an index tells when an entry came. The
// tests declare it before the trail that writes to it, so it outlives that trail.
struct RecordingSink final : Sink {
  void Write(const Entry& entry) override { entries.push_back(entry); }
  std::vector<Entry> entries;
};

// Time as the test moves it.
struct TestClock {
  std::chrono::steady_clock::time_point now{};
  Trail::Now AsNow() {
    // The function reads `now` through `this`, so a later `clock.now += 1s` is seen by a trail
    // already built. The clock must therefore stay in place and outlive that trail.
    return [this] { return now; };
  }
};

// Stands in for the daemon's map from command to set. The names come back in the end entry, in the
// text as "read 3" and in upper case in the field PRIVHELPER_SERVED_READ. It returns views of
// string literals, so they never dangle.
std::string_view SetOf(std::string_view key) {
  if (key == "kill" || key == "setpriority") return "control";
  if (key == "applyboot") return "tools";
  if (key == "pidinfo" || key == "arguments") return "read";
  return "";
}

const Client kMonitor{4242, 1000, "/usr/bin/mon", 987654, "/etc/privhelper/clients.d/mon.conf"};

// Builds the expected client fields in the order the trail writes them. An executable that was not
// read still gives a field, with "?"; a missing start time gives no field, though the text then
// says "start ?".
std::vector<Field> ClientFields(const Client& client) {
  std::vector<Field> fields = {{"PRIVHELPER_CLIENT_PID", std::to_string(client.pid)},
                               {"PRIVHELPER_CLIENT_UID", std::to_string(client.uid)},
                               {"PRIVHELPER_CLIENT_EXE", client.executable.empty() ? "?" : client.executable}};
  if (client.start_time) fields.push_back({"PRIVHELPER_CLIENT_START", std::to_string(*client.start_time)});
  fields.push_back({"PRIVHELPER_ADMITTED_BY", client.admitted_by});
  return fields;
}

// Puts an entry's own fields before the client's. Field lists are compared as vectors, so the
// order counts.
std::vector<Field> Joined(std::vector<Field> first, const std::vector<Field>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// `act` may write several entries; the last one is compared with the id, text and fields given
// here.
struct EntryCase {
  const char* name;
  std::function<void(Trail& trail)> act;
  std::string_view message_id;
  std::string text;
  std::vector<Field> fields;
};

TEST(AuditTrailTest, EachKindNamesItsClientWhatAndOutcome) {
  const std::string who = "; client pid 4242, uid 1000, executable /usr/bin/mon, start 987654, admitted by "
                          "/etc/privhelper/clients.d/mon.conf";
  const Client unknown{77, 0, "", std::nullopt, "built-in"};
  const std::vector<EntryCase> cases = {
      {"kill with its target and signal",
       [](Trail& trail) {
         // The first pair names the command itself, so its key is not repeated among the
         // arguments: only pid and signal get a PRIVHELPER_ARG_ field.
         trail.Command(kMonitor, "kill", {{"kill", ""}, {"pid", 123}, {"signal", 9}}, "kill=0");
       },
       kCommandMessageId, "kill pid=123 signal=9: kill=0" + who,
       Joined({{"PRIVHELPER_COMMAND", "kill"}, {"PRIVHELPER_ARG_PID", "123"}, {"PRIVHELPER_ARG_SIGNAL", "9"},
               {"PRIVHELPER_OUTCOME", "kill=0"}},
              ClientFields(kMonitor))},
      {"integers as the command reads them",
       [](Trail& trail) {
         // 4294967297 is 2^32 + 1, whose low 32 bits are 1. The entry must name pid 1, the process
         // the command acts on, and not the number that was sent.
         trail.Command(kMonitor, "setpriority", {{"setpriority", ""}, {"pid", std::int64_t{4294967297}},
                                                 {"priority", -5}},
                       "setpriority=\"OK\"");
       },
       kCommandMessageId, "setpriority pid=1 priority=-5: setpriority=\"OK\"" + who,
       Joined({{"PRIVHELPER_COMMAND", "setpriority"}, {"PRIVHELPER_ARG_PID", "1"},
               {"PRIVHELPER_ARG_PRIORITY", "-5"}, {"PRIVHELPER_OUTCOME", "setpriority=\"OK\""}},
              ClientFields(kMonitor))},
      {"a script and its arguments escaped, one line",
       [](Trail& trail) {
         // The newline is written as the two characters \n in both text and field, which keeps the
         // entry on one line. The quote is escaped only in the text, as \x22, because there the
         // value stands between quotes; the field keeps it as it is.
         trail.Command(kMonitor, "applyboot",
                       {{"applyboot", ""}, {"script", "/opt/boot\nset"}, {"install", "a\"b"}}, "applyboot=\"OK\"");
       },
       kCommandMessageId, "applyboot script=\"/opt/boot\\nset\" install=\"a\\x22b\": applyboot=\"OK\"" + who,
       Joined({{"PRIVHELPER_COMMAND", "applyboot"}, {"PRIVHELPER_ARG_SCRIPT", "/opt/boot\\nset"},
               {"PRIVHELPER_ARG_INSTALL", "a\"b"}, {"PRIVHELPER_OUTCOME", "applyboot=\"OK\""}},
              ClientFields(kMonitor))},
      {"keys that are no plain name are counted, not written",
       [](Trail& trail) {
         // The key with a newline and the empty key could not form a field name, so they appear
         // only as "2 more fields". The value under fd is neither integer nor string, so its type
         // is written in its place.
         trail.Command(kMonitor, "kill", {{"kill", ""}, {"PID=1\nX", 5}, {"", 1}, {"fd", true}}, "kill=-1");
       },
       kCommandMessageId, "kill fd=<bool> (2 more fields): kill=-1" + who,
       Joined({{"PRIVHELPER_COMMAND", "kill"}, {"PRIVHELPER_ARG_FD", "<bool>"}, {"PRIVHELPER_OUTCOME", "kill=-1"}},
              ClientFields(kMonitor))},
      {"a denial",
       [](Trail& trail) { trail.Denied(kMonitor, "applyboot"); },
       kDeniedMessageId, "denied applyboot" + who,
       Joined({{"PRIVHELPER_COMMAND", "applyboot"}, {"PRIVHELPER_OUTCOME", "denied"}}, ClientFields(kMonitor))},
      {"a client whose executable and start time were not read",
       [&](Trail& trail) { trail.Denied(unknown, "kill"); },
       kDeniedMessageId, "denied kill; client pid 77, uid 0, executable ?, start ?, admitted by built-in",
       Joined({{"PRIVHELPER_COMMAND", "kill"}, {"PRIVHELPER_OUTCOME", "denied"}}, ClientFields(unknown))},
      {"a connection's end with its counts per set",
       [](Trail& trail) {
         // Two pidinfo and one arguments are all in set read, hence served 3 (read 3). After the
         // second End the last entry must still show these counts.
         ConnectionAudit connection(trail, kMonitor);
         connection.Served("pidinfo");
         connection.Served("arguments");
         connection.Served("pidinfo");
         connection.Denied("kill");
         connection.End();
         connection.End();
       },
       kConnectionMessageId, "connection ended: served 3 (read 3), denied 1 (control 1)" + who,
       Joined({{"PRIVHELPER_SERVED", "3"}, {"PRIVHELPER_SERVED_READ", "3"}, {"PRIVHELPER_DENIED", "1"},
               {"PRIVHELPER_DENIED_CONTROL", "1"}},
              ClientFields(kMonitor))},
      {"a connection ended for a reply not read in time",
       [](Trail& trail) {
         ConnectionAudit connection(trail, kMonitor);
         connection.EndedByDaemon(EndReason::kReplyNotRead, 4194304);
       },
       kEndedMessageId, "connection ended by the daemon: reply not read in time (4194304 bytes)" + who,
       Joined({{"PRIVHELPER_END_REASON", "reply-not-read"}, {"PRIVHELPER_BYTES", "4194304"}},
              ClientFields(kMonitor))},
      {"a connection ended for a reply over its share",
       [](Trail& trail) { trail.EndedByDaemon(kMonitor, EndReason::kReplyShare, 17000000); },
       kEndedMessageId, "connection ended by the daemon: reply over its share (17000000 bytes)" + who,
       Joined({{"PRIVHELPER_END_REASON", "reply-share"}, {"PRIVHELPER_BYTES", "17000000"}},
              ClientFields(kMonitor))},
      {"a connection ended for a request over its share",
       [](Trail& trail) { trail.EndedByDaemon(kMonitor, EndReason::kRequestShare, 2359296); },
       kEndedMessageId, "connection ended by the daemon: request over its share (2359296 bytes)" + who,
       Joined({{"PRIVHELPER_END_REASON", "request-share"}, {"PRIVHELPER_BYTES", "2359296"}},
              ClientFields(kMonitor))},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    // A new trail for each case starts with full buckets, so entries written by one case cannot
    // hold back those of the next.
    Trail trail(sink, &SetOf);
    c.act(trail);
    // The connection case also writes its denial first.
    ASSERT_FALSE(sink.entries.empty());
    const Entry& entry = sink.entries.back();
    EXPECT_EQ(entry.message_id, c.message_id);
    EXPECT_EQ(entry.text, c.text);
    // Whole lists are compared, so an unexpected extra field, such as a suppressed count, fails
    // the case too.
    EXPECT_EQ(entry.fields, c.fields);
  }
}

TEST(AuditTrailTest, ConnectionThatDidNothingWritesNothing) {
  RecordingSink sink;
  Trail trail(sink, &SetOf);
  ConnectionAudit(trail, kMonitor).End();
  EXPECT_TRUE(sink.entries.empty());
}

TEST(AuditTrailTest, CarriedCommandCountsInTheEndEntry) {
  RecordingSink sink;
  Trail trail(sink, &SetOf);
  ConnectionAudit connection(trail, kMonitor);
  // Carried writes the command's own entry at once and also counts it as served, so kill appears
  // again in the end entry under control.
  connection.Carried("kill", {{"kill", ""}, {"pid", 5}}, "kill=0");
  connection.Served("pidinfo");
  connection.End();
  ASSERT_EQ(sink.entries.size(), 2u);
  EXPECT_EQ(sink.entries[0].message_id, kCommandMessageId);
  // Compares only up to the first ';', where the description of the client starts.
  EXPECT_EQ(sink.entries[1].text.substr(0, sink.entries[1].text.find(';')),
            "connection ended: served 2 (control 1, read 1), denied 0");
}

// Returns the count of entries left out that this entry reports, or an empty string when it has no
// such field.
std::string Suppressed(const Entry& entry) {
  for (const Field& field : entry.fields) {
    if (field.name == "PRIVHELPER_SUPPRESSED") return field.value;
  }
  return "";
}

// A flood from one user is paced by its bucket; another user's entries are not held
// back; what was left out is counted in that user's next entry written.
TEST(AuditTrailTest, FloodIsPacedPerUserAndCountedInTheNextEntry) {
  RecordingSink sink;
  TestClock clock;
  Trail trail(sink, &SetOf, {.burst = 3, .refill = 1s, .users = 8}, clock.AsNow());
  const Client flooder = kMonitor;
  // Differs from the flooder in uid alone, with the same pid and executable, which shows that
  // buckets go by uid.
  Client root = kMonitor;
  root.uid = 0;
  for (int i = 0; i < 8; ++i) trail.Denied(flooder, "kill");
  // Connections ended by the daemon draw on the same bucket.
  for (int i = 0; i < 2; ++i) trail.EndedByDaemon(flooder, EndReason::kReplyNotRead, 1);
  // Ten tries against a burst of 3: three are written and seven are owed.
  EXPECT_EQ(sink.entries.size(), 3u);
  trail.Denied(root, "kill");
  ASSERT_EQ(sink.entries.size(), 4u);
  EXPECT_EQ(Suppressed(sink.entries[3]), "");

  clock.now += 500ms;
  trail.Denied(flooder, "kill");
  EXPECT_EQ(sink.entries.size(), 4u) << "half a token is none";
  clock.now += 500ms;
  // The two half seconds add up to one token. The count is 8: the seven from the flood and the try
  // made at half a token.
  trail.Denied(flooder, "kill");
  ASSERT_EQ(sink.entries.size(), 5u);
  EXPECT_EQ(Suppressed(sink.entries[4]), "8");
  EXPECT_NE(sink.entries[4].text.find(" (8 earlier entries of this uid not written)"), std::string::npos)
      << sink.entries[4].text;

  // A long quiet refills no more than the burst.
  clock.now += 1h;
  // Three of the five are written and two left out. The first reports nothing, since the entry
  // before it already cleared the count.
  for (int i = 0; i < 5; ++i) trail.Denied(flooder, "kill");
  ASSERT_EQ(sink.entries.size(), 8u);
  EXPECT_EQ(Suppressed(sink.entries[5]), "");
  clock.now += 1s;
  trail.Denied(flooder, "kill");
  ASSERT_EQ(sink.entries.size(), 9u);
  EXPECT_EQ(Suppressed(sink.entries[8]), "2");
}

// Connections of one user that flood are paced by their user's bucket; each knows when
// its user may write again and counts on its own till then, and nothing counted is
// lost: every entry not written is in the count of a later one.
TEST(AuditTrailTest, ConnectionsOfAFloodingUserCountWhatIsNotWrittenOnTheirOwn) {
  RecordingSink sink;
  TestClock clock;
  Trail trail(sink, &SetOf, {.burst = 3, .refill = 1s, .users = 8}, clock.AsNow());
  ConnectionAudit first(trail, kMonitor), second(trail, kMonitor);
  const Dictionary kill{{"kill", ""}, {"pid", 7}, {"signal", 15}};
  int tried = 0;
  // Asks Writes() first, as a caller would to spare itself describing a command whose entry will
  // not be written; the other branch needs just the command's name. Both count as one try.
  const auto carry = [&](ConnectionAudit& audit) {
    ++tried;
    if (audit.Writes()) {
      audit.Carried("kill", kill, "kill=0");
    } else {
      audit.CarriedUnwritten("kill");
    }
  };
  for (int i = 0; i < 5; ++i) carry(first);
  EXPECT_FALSE(first.Writes()) << "the bucket is known empty";
  for (int i = 0; i < 4; ++i) carry(second);
  EXPECT_FALSE(second.Writes());
  EXPECT_EQ(sink.entries.size(), 3u);
  clock.now += 1s;
  EXPECT_TRUE(first.Writes());
  carry(first);
  ASSERT_EQ(sink.entries.size(), 4u);
  // The only token since the flood went to the carry above, so this end entry is not written. What
  // the connection counted on its own must pass to its user here, or it would be lost.
  second.End();
  clock.now += 10s;
  // After ten seconds there are tokens again, so this entry is written and reports what is still
  // owed.
  first.End();
  tried += 2;  // the two end entries
  std::uint64_t accounted = 0;
  for (const auto& entry : sink.entries) {
    const std::string count = Suppressed(entry);
    // An entry stands for itself plus those it reports as left out. Twelve were tried: 5 + 4 + 1
    // carried and two ends. Five are written and seven reported. The empty case is tested first
    // because stoull throws on an empty string.
    accounted += 1 + (count.empty() ? 0 : std::stoull(count));
  }
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(tried)) << sink.entries.size() << " written";
}

// Past the table's room, new users share one bucket, so many uids cost no memory and
// still cannot flood; a user whose bucket is full again makes room.
TEST(AuditTrailTest, UsersPastTheTableShareOneBucket) {
  RecordingSink sink;
  TestClock clock;
  Trail trail(sink, &SetOf, {.burst = 1, .refill = 1s, .users = 2}, clock.AsNow());
  auto user = [](std::uint32_t uid) {
    Client client = kMonitor;
    client.uid = uid;
    return client;
  };
  trail.Denied(user(1), "kill");
  trail.Denied(user(2), "kill");
  // These 97 users find both places taken and share one bucket with a burst of 1: one entry is
  // written and 96 are owed.
  for (std::uint32_t uid = 3; uid < 100; ++uid) trail.Denied(user(uid), "kill");
  ASSERT_EQ(sink.entries.size(), 3u) << "users 1 and 2, and one of the shared bucket";
  clock.now += 1s;
  // Users 1 and 2 are full again and owe nothing: their room goes to the next new ones.
  trail.Denied(user(100), "kill");
  trail.Denied(user(101), "kill");
  ASSERT_EQ(sink.entries.size(), 5u);
  EXPECT_EQ(Suppressed(sink.entries[3]), "");
  // Users 100 and 101 hold both places now, so this one falls to the shared bucket, which has
  // refilled one token and reports its 96.
  trail.Denied(user(102), "kill");
  ASSERT_EQ(sink.entries.size(), 6u);
  EXPECT_EQ(Suppressed(sink.entries[5]), "96") << "the shared bucket's count";
}

struct ReplyCase {
  const char* name;
  Dictionary reply;
  std::string text;
};

// Unlike a request's arguments, a reply is described with its first key included. An empty
// dictionary means that nothing was sent, and a descriptor is shown by kind, not by number.
TEST(AuditTrailTest, RepliesAsTheAuditRecordsThem) {
  const std::vector<ReplyCase> cases = {
      {"nothing sent", {}, "no reply"},
      {"an integer", {{"kill", -1}}, "kill=-1"},
      {"a string, quoted and escaped", {{"reply", "Legacy helper\tdeleted"}}, "reply=\"Legacy helper\\tdeleted\""},
      {"a tagged reply with a descriptor",
       {{"reply_powermetrics", "reply_powermetrics"}, {"result", 1}, {"pid", 88}, {"fd", DescriptorRef()}},
       "reply_powermetrics=\"reply_powermetrics\" result=1 pid=88 fd=<descriptor>"},
      {"a denial", {{"denied", "kill"}}, "denied=\"kill\""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeReply(c.reply), c.text);
  }
}

TEST(AuditTrailTest, LongArgumentsAreCutWithAMark) {
  const Arguments arguments = DescribeArguments({{"applyboot", ""}, {"script", std::string(5000, 'x')}}, "applyboot");
  ASSERT_EQ(arguments.fields.size(), 1u);
  // 1024 bytes of value at most, plus the 5 of the "[cut]" mark. The command's own key is left
  // out, so script is the single field.
  EXPECT_LE(arguments.fields[0].value.size(), 1024u + 5u);
  EXPECT_EQ(arguments.fields[0].value.substr(arguments.fields[0].value.size() - 5), "[cut]");
}

}  // namespace
}  // namespace privhelper::audit
