// The client file parser on texts, and the command sets against the served command table.
#include "policy/client_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fakes/fake_command_platform.h"

namespace privhelper::policy {
namespace {

std::optional<std::uint32_t> Names(bool is_user, std::string_view name) {
  if (is_user && name == "monitor") return 1500;
  if (!is_user && name == "privhelper-client") return 998;
  return std::nullopt;
}

// Against the table the daemon serves: every command a file can grant by its set, each
// in one set only, "quit" in every grant. A key the policy did not know would be served
// to the built-in client and refused to every client a file admits.
TEST(ClientPolicyTest, EveryServedCommandIsGrantedByExactlyOneSet) {
  const testing::FakeCommandPlatform daemon;
  ASSERT_FALSE(daemon.table.empty());
  for (const Command& command : daemon.table) {
    SCOPED_TRACE(std::string(command.key));
    EXPECT_TRUE(Grant::All().Has(command.key));
    int sets = 0;
    for (CommandSet set : kCommandSets) {
      if (!Grant::Of(set).Has(command.key)) continue;
      ++sets;
      EXPECT_EQ(SetOfKey(command.key), set);
      const std::string file = "[Client]\nRequire = uid 0\nCommands = " + std::string(SetName(set)) + "\n";
      const auto parsed = ParseClientFile(file, &Names);
      // "status" is the built-in client's: no file gets it.
      if (!commands::IdentityOf(set).grantable_by_file) {
        EXPECT_TRUE(std::holds_alternative<ParseError>(parsed));
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<ClientEntry>(parsed)) << std::get<ParseError>(parsed).reason;
      EXPECT_TRUE(std::get<ClientEntry>(parsed).grant.Has(command.key));
    }
    EXPECT_EQ(sets, command.key == "quit" ? 0 : 1);
    const auto only_quit = ParseClientFile("[Client]\nRequire = uid 0\nCommands = quit\n", &Names);
    ASSERT_TRUE(std::holds_alternative<ClientEntry>(only_quit));
    EXPECT_EQ(std::get<ClientEntry>(only_quit).grant.Has(command.key), command.key == "quit");
  }
}

// The sets that hold no command are granted as themselves; the built-in client holds
// every set; polkit knows the action of every set a file can name, and "status" no
// file can give.
TEST(ClientPolicyTest, SetsWithoutCommandsAndTheirActions) {
  struct Case {
    CommandSet set;
    const char* name;
    const char* action;
    bool declared;  // in the installed polkit actions: a file may ask for it
  };
  const Case cases[] = {
      {CommandSet::kRead, "read", "org.privhelper.read", true},
      {CommandSet::kControl, "control", "org.privhelper.control", true},
      {CommandSet::kTools, "tools", "org.privhelper.tools", true},
      {CommandSet::kEnvironment, "environment", "org.privhelper.environment", true},
      {CommandSet::kStatus, "status", "org.privhelper.status", false},
  };
  ASSERT_EQ(std::size(cases), kCommandSets.size());
  std::ifstream actions_file(PRIVHELPER_POLKIT_ACTIONS_FILE);
  const std::string actions((std::istreambuf_iterator<char>(actions_file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(actions.empty()) << PRIVHELPER_POLKIT_ACTIONS_FILE;
  // Declared once each: two branches' declarations of one action once merged into two.
  const auto occurrences = [](const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
    return count;
  };
  std::size_t declared = 0;
  for (const Case& c : cases) declared += c.declared ? 1 : 0;
  EXPECT_EQ(occurrences(actions, "<action id="), declared);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetName(c.set), c.name);
    EXPECT_EQ(PolkitAction(c.set), c.action);
    EXPECT_FALSE(Grant::Of(c.set).Empty());
    EXPECT_TRUE(Grant::All().Holds(c.set));
    EXPECT_EQ(occurrences(actions, "<action id=\"" + std::string(c.action) + "\">"), c.declared ? 1u : 0u);
    EXPECT_EQ(Grant::Of(c.set).Describe(), c.name);
    for (const Case& other : cases) {
      if (other.set != c.set) EXPECT_FALSE(Grant::Of(c.set).Holds(other.set)) << other.name;
    }
  }
  EXPECT_EQ(Grant::All().Describe(), "all");
  // The environment set holds no command, and only a grant that names it (or the
  // built-in client's) holds it: every set named, and still not every set.
  EXPECT_TRUE(Grant::All().Holds(CommandSet::kEnvironment));
  Grant every_command = Grant::Of(CommandSet::kRead);
  every_command.Add(Grant::Of(CommandSet::kControl));
  every_command.Add(Grant::Of(CommandSet::kTools));
  every_command.Add(*Grant::OfKey("quit"));
  EXPECT_FALSE(every_command.Holds(CommandSet::kEnvironment));
  EXPECT_FALSE(every_command.IsAll());
  EXPECT_FALSE(Grant::Of(CommandSet::kEnvironment).Has("arguments"));
  EXPECT_EQ(PolkitAction(CommandSet::kEnvironment), "org.privhelper.environment");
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
      {"environment named", "[Client]\nRequire = uid 0\nCommands = read environment\n", true, 0,
       "read environment quit"},
      {"comments", "# a comment\n; another\n[Client]\nRequire = uid 0\nCommands = tools\n", true, 0, "tools quit"},
      {"every set a file may name", "[Client]\nRequire = uid 0\nCommands = read control tools\n", true, 0,
       "read control tools quit"},
      {"environment", "[Client]\nRequire = uid 0\nCommands = arguments environment\n", true, 0,
       "environment arguments quit"},
      {"every set and environment", "[Client]\nRequire = uid 0\nCommands = control read environment tools\n",
       true, 0, "read control tools environment quit"},
      {"status is not a file's", "[Client]\nRequire = uid 0\n\nCommands = read status\n", false, 4,
       "\"status\" is granted to the built-in client alone"},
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
