/*
 * Builds requests by hand, chains setters on a ReplyEnvelope and inspects what a recording
 * connection received after Send. Key order is compared as a list, so the tests pin the order of
 * fields in a reply as well as their values. The request's id decides whether anything is sent: a
 * nonzero id comes back as reply_to, while id 0 silences the whole chain.
 */
#include "service/reply_envelope.h"

#include <gtest/gtest.h>

#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::RecordingConnection;

std::vector<std::string> Keys(const Dictionary& dictionary) {
  std::vector<std::string> keys;
  for (const auto& item : dictionary.items()) keys.push_back(item.first);
  return keys;
}

TEST(ReplyEnvelopeTest, ResultIsStatusPlusOne) {
  EXPECT_EQ(ResultField(0), 1);
  EXPECT_EQ(ResultField(-1), 0);
  EXPECT_EQ(ResultField(5), 6);
  // Both limits show that the sum is made in more than 32 bits: the largest status plus one is
  // 2147483648, which an int32 cannot hold.
  EXPECT_EQ(ResultField(std::numeric_limits<std::int32_t>::min()), -2147483647LL);
  EXPECT_EQ(ResultField(std::numeric_limits<std::int32_t>::max()), 2147483648LL);
}

TEST(ReplyEnvelopeTest, TaggedReplyFieldsInOrder) {
  RecordingConnection remote;
  const Request request{9, {{"pidinfo", ""}}, &remote};
  ReplyEnvelope(request, remote).SetTagAndResult("pidinfo", 0).SetData("pidinfo", Data{1, 2, 3}).Send();
  const auto sent = remote.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply_to, 9u);
  EXPECT_EQ(Keys(sent[0].body), (std::vector<std::string>{"reply_pidinfo", "result", "pidinfo"}));
  EXPECT_EQ(*sent[0].body.GetString("reply_pidinfo"), "reply_pidinfo");
  EXPECT_EQ(sent[0].body.GetInt64("result"), 1);
}

TEST(ReplyEnvelopeTest, EveryTagIsReplyUnderscoreKey) {
  for (const char* key : {"powermetrics", "pidfiles", "pidinfo", "rusage", "taskinfo", "arguments",
                          "taskallinfo", "regioninfo"}) {
    RecordingConnection remote;
    const Request request{1, {}, &remote};
    ReplyEnvelope(request, remote).SetTagAndResult(key, -1).Send();
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    const std::string tag = std::string("reply_") + key;
    EXPECT_EQ(Keys(sent[0].body), (std::vector<std::string>{tag, "result"}));
    EXPECT_EQ(*sent[0].body.GetString(tag), tag);
    EXPECT_EQ(sent[0].body.GetInt64("result"), 0);
  }
}

TEST(ReplyEnvelopeTest, NoReplyWantedSendsNothing) {
  RecordingConnection remote;
  const Request request{0, {{"kill", ""}}, &remote};
  ReplyEnvelope envelope(request, remote);
  EXPECT_FALSE(envelope.has_reply());
  // The setters stay callable when no reply is wanted, so a handler can build its answer without
  // asking has_reply first.
  envelope.SetInt64("kill", 0).SetFd("fd", nullptr).Send();
  EXPECT_TRUE(remote.sent().empty());
}

TEST(ReplyEnvelopeTest, SendsOnce) {
  RecordingConnection remote;
  const Request request{3, {}, &remote};
  ReplyEnvelope envelope(request, remote);
  envelope.SetString("setpriority", "OK").Send();
  // The first Send uses the envelope up; a second one must not put another frame on the
  // connection.
  envelope.Send();
  EXPECT_EQ(remote.sent().size(), 1u);
}

}  // namespace
}  // namespace privhelper
