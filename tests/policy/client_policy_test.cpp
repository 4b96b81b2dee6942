// The client file parser on texts, and the command sets against the command table.
#include "policy/client_policy.h"

#include <gtest/gtest.h>

#include <set>

namespace privhelper::policy {
namespace {

std::optional<std::uint32_t> Names(bool is_user, std::string_view name) {
  if (is_user && name == "monitor") return 1500;
  if (!is_user && name == "privhelper-client") return 998;
  return std::nullopt;
}

TEST(ClientPolicyTest, SetsCoverEveryKeyOnceAndQuitIsNoSets) {
  std::set<std::string_view> seen;
  for (std::string_view key : kCommandKeys) {
    if (key == "quit") {
      EXPECT_FALSE(SetOfKey(key));
      continue;
    }
    ASSERT_TRUE(SetOfKey(key)) << key;
    EXPECT_TRUE(Grant::Of(*SetOfKey(key)).Has(key));
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), kCommandKeys.size() - 1);
  EXPECT_EQ(Grant::Of(CommandSet::kRead).Describe(), "read");
  EXPECT_TRUE(Grant::Of(CommandSet::kControl).Has("kill"));
  EXPECT_TRUE(Grant::Of(CommandSet::kTools).Has("applyboot"));
  EXPECT_FALSE(Grant::Of(CommandSet::kRead).Has("kill"));
  EXPECT_EQ(Grant::All().Describe(), "all");
}

TEST(ClientPolicyTest, FilesParseOrFailWithTheirLine) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    int line;             // of the error
    std::string contains; // in the error, or the grant's description
    std::string requirement_clauses = "";  // number of clauses when ok
    bool polkit = false;
  };
  const std::vector<Case> cases = {
      {"sets and keys", "[Client]\nRequire = uid 0 and exe \"/usr/bin/mon\"\nCommands = read, kill\n", true, 0,
       "read kill quit"},
      {"names resolved", "[Client]\nRequire = group privhelper-client and user monitor\nCommands = read\n", true, 0,
       "read quit"},
      {"polkit alone", "[Client]\nRequire = polkit\nCommands = read control\n", true, 0, "read control quit", "", true},
      {"comments", "# a comment\n; another\n[Client]\nRequire = uid 0\nCommands = tools\n", true, 0, "tools quit"},
      {"unknown command", "[Client]\nRequire = uid 0\nCommands = read frobnicate\n", false, 3, "frobnicate"},
      {"unknown set key", "[Client]\nRequire = uid 0\nCommand = read\n", false, 3, "unknown key"},
      {"unknown section", "[Clients]\nRequire = uid 0\n", false, 2, "unknown section"},
      {"not ini", "[Client]\nthis is not ini\n", false, 2, "not a"},
      {"unknown group", "[Client]\nRequire = group nosuch\nCommands = read\n", false, 2, "unknown group"},
      {"bad clause", "[Client]\nRequire = uid 0 or uid 1\nCommands = read\n", false, 2, "and"},
      {"bad number", "[Client]\nRequire = uid 01\nCommands = read\n", false, 2, "does not parse"},
      {"no commands", "[Client]\nRequire = uid 0\n", false, 0, "no Commands"},
      {"no require", "[Client]\nCommands = read\n", false, 0, "no Require"},
      {"twice", "[Client]\nRequire = uid 0\nRequire = uid 1\nCommands = read\n", false, 3, "twice"},
      {"long line", "[Client]\nRequire = exe \"/" + std::string(300, 'a') + "\"\nCommands = read\n", false, 2,
       "longer"},
      {"oversize", std::string(kMaxFileSize + 1, '#'), false, 0, "larger"},
      // inih would cut these values at the ';' and keep what stands before it.
      {"a comment after a value", "[Client]\nRequire = uid 1001 ;and exe \"/usr/bin/x\"\nCommands = read\n", false, 2,
       "\" ;\""},
      {"after a tab", "[Client]\nRequire = uid 0\nCommands = read\t; control\n", false, 3, "own"},
      {"after a section", "[Client] ; the one\nRequire = uid 0\nCommands = read\n", false, 1, "cut"},
      {"inside a path", "[Client]\nRequire = exe \"/opt/a ;b\"\nCommands = read\n", false, 2, "cut"},
      {"a ';' inside a word is the value's",
       "[Client]\nRequire = uid 0 and exe \"/opt/a;b\"\nCommands = read\n", true, 0, "read quit"},
      {"an indented comment line", "[Client]\n  ; indented\nRequire = uid 0\nCommands = read\n", true, 0,
       "read quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = ParseClientFile(c.text, &Names);
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<ClientEntry>(parsed)) << std::get<ParseError>(parsed).reason;
      const auto& entry = std::get<ClientEntry>(parsed);
      EXPECT_EQ(entry.grant.Describe(), c.contains);
      EXPECT_EQ(entry.polkit, c.polkit);
      EXPECT_TRUE(entry.grant.Has("quit"));
    } else {
      ASSERT_TRUE(std::holds_alternative<ParseError>(parsed));
      const auto& error = std::get<ParseError>(parsed);
      EXPECT_EQ(error.line, c.line) << error.reason;
      EXPECT_NE(error.reason.find(c.contains), std::string::npos) << error.reason;
    }
  }
}

TEST(ClientPolicyTest, NamesBecomeIds) {
  const auto parsed = ParseClientFile("[Client]\nRequire = group privhelper-client and exe \"/a and b\"\nCommands = read\n", &Names);
  ASSERT_TRUE(std::holds_alternative<ClientEntry>(parsed));
  const auto& clauses = std::get<ClientEntry>(parsed).clauses;
  ASSERT_EQ(clauses.size(), 2u);
  EXPECT_EQ(DescribeClause(clauses[0]), "group 998");
  EXPECT_EQ(DescribeClause(clauses[1]), "exe \"/a and b\"");
}

}  // namespace
}  // namespace privhelper::policy
