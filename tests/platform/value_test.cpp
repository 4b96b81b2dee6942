/*
 * Checks the values that messages are built from: how a dictionary orders and reads its entries,
 * when a shared descriptor is closed, and when a request gets a reply. A Value can hold a
 * descriptor reference too, so the tests ask the kernel whether the number is still open: fcntl
 * with F_GETFD returns -1 once it is closed. A reply is tied to its request by the request's
 * number.
 */
#include "platform/value.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/messaging.h"

namespace privhelper {
namespace {

TEST(DictionaryTest, KeepsInsertionOrderAndReplacesInPlace) {
  Dictionary d;
  d.Set("b", 1);
  d.Set("a", "x");
  d.Set("c", true);
  d.Set("a", 2);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.items()[0].first, "b");
  EXPECT_EQ(d.items()[1].first, "a");
  EXPECT_EQ(d.items()[1].second, Value(2));
  EXPECT_EQ(d.items()[2].first, "c");
}

TEST(DictionaryTest, TypedReadsTreatOtherTypesAsAbsent) {
  const Dictionary d{{"s", "text"},           {"i", std::int64_t{-7}}, {"u", std::uint64_t{7}},
                     {"b", true},             {"f", 1.5},              {"n", Null{}},
                     {"data", Data{1, 2}},    {"nested", Dictionary{{"s", "inner"}}}};
  EXPECT_EQ(*d.GetString("s"), "text");
  EXPECT_EQ(d.GetString("i"), nullptr);
  EXPECT_EQ(d.GetString("nested"), nullptr);
  EXPECT_EQ(d.GetInt64("i"), -7);
  // Nothing is converted: the unsigned 7, true and 1.5 read as 0 just as a missing key does, so a
  // caller cannot tell a stored 0 from an absent one.
  for (const char* key : {"s", "u", "b", "f", "n", "data", "nested", "absent"}) {
    EXPECT_EQ(d.GetInt64(key), 0) << key;
  }
}

int OpenDevNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(DescriptorTest, ClosedWhenTheLastHolderLetsGo) {
  const int fd = OpenDevNull();
  ASSERT_GE(fd, 0);
  {
    DescriptorRef held = Descriptor::Adopt(fd);
    // The value shares the reference, so resetting held leaves one holder until the block ends.
    Value copy(held);
    held.reset();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "still held by the value";
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(Descriptor::Adopt(-1), nullptr);
}

TEST(DescriptorTest, DuplicateIsCloseOnExecAndIndependent) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 0);
  DescriptorRef dup = Descriptor::Duplicate(fd);
  ASSERT_NE(dup, nullptr);
  EXPECT_NE(dup->get(), fd);
  EXPECT_TRUE(::fcntl(dup->get(), F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  EXPECT_NE(::fcntl(dup->get(), F_GETFD), -1);
  EXPECT_EQ(Descriptor::Duplicate(-1), nullptr);
}

TEST(ReplyCreationTest, TiedToTheRequestOrNoneWhenNoReplyWanted) {
  // Number 0 marks a request that wants no reply; 41 below is carried into reply_to.
  EXPECT_FALSE(xpc_dictionary_create_reply(Request{0, {}, nullptr}).has_value());
  const auto reply = xpc_dictionary_create_reply(Request{41, {{"kill", ""}}, nullptr});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->reply_to, 41u);
  EXPECT_TRUE(reply->body.empty());
}

}  // namespace
}  // namespace privhelper
