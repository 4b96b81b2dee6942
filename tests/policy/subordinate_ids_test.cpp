// Whose share a uid counts in, from /etc/subuid's text.
#include "policy/subordinate_ids.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace privhelper::policy {
namespace {

std::optional<std::uint32_t> Users(bool is_user, std::string_view name) {
  if (!is_user) return std::nullopt;
  if (name == "root") return 0;
  if (name == "alice") return 1001;
  if (name == "bob") return 1002;
  if (name == "carol") return 1004;
  if (name == "dave") return 1005;
  if (name == "mallory") return 1006;
  if (name == "eve") return 1007;
  return std::nullopt;
}

TEST(SubordinateIdsTest, OwnersOfUids) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owners;  // uid -> whose share
    std::vector<int> ignored;                                       // line numbers
  };
  const Case cases[] = {
      {"one range, its edges",
       "alice:100000:65536\n",
       {{99999, 99999}, {100000, 1001}, {165535, 1001}, {165536, 165536}, {1001, 1001}, {0, 0}},
       {}},
      {"by uid and by name, comments and blank lines, CRLF",
       "# users\n\n1002:5000:10\r\nalice:6000:1\n",
       {{5000, 1002}, {5009, 1002}, {5010, 5010}, {6000, 1001}, {6001, 6001}},
       {}},
      {"two users overlapping: the shared part is neither's",
       "alice:1000:100\nbob:1050:100\n",
       {{1049, 1001}, {1050, kSharedOwner}, {1099, kSharedOwner}, {1100, 1002}, {1149, 1002}, {1150, 1150}},
       {}},
      {"one range inside another's",
       "alice:1000:100\nbob:1040:10\n",
       {{1039, 1001}, {1040, kSharedOwner}, {1049, kSharedOwner}, {1050, 1001}},
       {}},
      {"one user's overlapping and adjacent ranges stay its own",
       "alice:1000:100\nalice:1050:100\n1001:1150:1\n",
       {{1000, 1001}, {1120, 1001}, {1150, 1001}, {1151, 1151}},
       {}},
      {"root's ranges are shared, never root's",
       "root:1000:10\n",
       {{1000, kSharedOwner}, {1009, kSharedOwner}, {0, 0}},
       {}},
      {"up to the last uid, never (uid_t)-1",
       "alice:4294967290:5\nbob:4294967290:6\n",
       {{4294967294u, 1001}},
       {2}},
      {"malformed lines are ignored, the rest kept",
       "bad line\nalice:1000\nalice:1000:10:1\n:1000:10\nalice:x:10\nalice:1000:-1\nalice:1000:0\n"
       "nosuch:1000:10\nalice:0:10\n99999999999:1000:10\nbob:2000:10\n",
       {{1000, 1000}, {2000, 1002}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SubordinateIds ids = SubordinateIds::Parse(c.text, &Users);
    for (const auto& [uid, owner] : c.owners) {
      SCOPED_TRACE(uid);
      EXPECT_EQ(ids.OwnerOf(uid), owner);
    }
    std::vector<int> lines;
    for (const SubordinateIds::Ignored& ignored : ids.ignored()) {
      lines.push_back(ignored.line);
      EXPECT_FALSE(ignored.reason.empty());
    }
    EXPECT_EQ(lines, c.ignored);
  }
}

// The fixture reads as useradd and an administrator left it: each line's uids where
// they belong, and each line that is not a range named.
TEST(SubordinateIdsTest, FixtureFile) {
  std::ifstream file(PRIVHELPER_SUBUID_FIXTURE);
  std::stringstream text;
  text << file.rdbuf();
  const SubordinateIds ids = SubordinateIds::Parse(text.str(), &Users);
  EXPECT_EQ(ids.OwnerOf(100000), 1001u);
  EXPECT_EQ(ids.OwnerOf(165536), 1002u);
  EXPECT_EQ(ids.OwnerOf(199999), 1002u);
  EXPECT_EQ(ids.OwnerOf(200000), kSharedOwner);  // bob's and carol's
  EXPECT_EQ(ids.OwnerOf(200999), kSharedOwner);
  EXPECT_EQ(ids.OwnerOf(201000), 1002u);
  EXPECT_EQ(ids.OwnerOf(231072), 1003u);
  EXPECT_EQ(ids.OwnerOf(1000000), kSharedOwner);  // root's containers
  EXPECT_EQ(ids.OwnerOf(300000), 300000u);        // dave's line has no count
  EXPECT_EQ(ids.OwnerOf(500000), 500000u);        // nobody of that name
  std::vector<std::pair<int, std::string>> ignored;
  for (const auto& line : ids.ignored()) ignored.emplace_back(line.line, line.reason);
  const std::vector<std::pair<int, std::string>> expected = {
      {8, "not name_or_uid:start:count"}, {9, "not name_or_uid:start:count"}, {10, "holds uid 0"},
      {11, "an empty range"},             {12, "unknown user \"nosuch\""},
  };
  EXPECT_EQ(ignored, expected);
  // Four ranges of their own, one shared part between bob's two pieces.
  EXPECT_EQ(ids.runs().size(), 6u);
}

}  // namespace
}  // namespace privhelper::policy
