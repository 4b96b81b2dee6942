// The policy loader as a table of files in real directories: what each admits, and the
// one line each refused file gets.
#include "platform/linux/client_policy_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace privhelper::linux_platform {
namespace {

// Resolves one group name, to 998, and gives nullopt for every user name and any other group, so
// the "overridden" case does not depend on the groups of the machine.
std::optional<std::uint32_t> Names(bool is_user, std::string_view name) {
  if (!is_user && name == "privhelper-client") return 998;
  return std::nullopt;
}

// Cases about owner, mode, size and links start from this valid text, so the refusal they expect
// can't come from its syntax.
const std::string kGood = "[Client]\nRequire = uid 1000\nCommands = read\n";

// A root-only tree under /run with vendor/ and admin/, removed at the end.
class Tree {
 public:
  Tree() {
    // An array rather than a pointer to a literal, since mkdtemp writes the final name over the
    // X's. It creates the directory with mode 0700, which the chmod then widens.
    char path[] = "/run/privhelper-policy-unit-XXXXXX";
    if (::mkdtemp(path) != nullptr) root_ = path;
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directory(Vendor());
    std::filesystem::create_directory(Admin());
  }
  ~Tree() {
    // The error_code overload reports failure without throwing a filesystem error, which must not
    // leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::string Vendor() const { return root_ + "/vendor"; }
  std::string Admin() const { return root_ + "/admin"; }
  std::string root() const { return root_; }

 private:
  std::string root_;
};

void Write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode is set. The mode needs its own chmod because creation is subject to the umask: with 022,
  // a file meant to be 0664 would come out 0644 and "group writable" would test nothing.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(ClientPolicyFilesTest, TableOfFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root and by others";
  struct Case {
    const char* name;
    std::function<void(const Tree&)> setup;
    std::vector<std::string> clients;  // file names admitted, in order
    // Matched as a substring, so the random part of the tree's path need not be known.
    std::string problem;               // a problem line holds this; "" for none
    std::size_t masked = 0;
  };
  const std::vector<Case> cases = {
      {"good", [](const Tree& t) { Write(t.Vendor() + "/a.conf", kGood); }, {"a.conf"}, ""},
      {"malformed",
       [](const Tree& t) {
         Write(t.Vendor() + "/a.conf", kGood);
         Write(t.Vendor() + "/b.conf", "[Client]\nnot ini\n");
       },
       {"a.conf"}, "b.conf: admits nobody: line 2: "},
      {"unknown command", [](const Tree& t) { Write(t.Vendor() + "/a.conf", "[Client]\nRequire = uid 0\nCommands = rm\n"); },
       {}, "a.conf: admits nobody: line 3: Commands: unknown command or set \"rm\""},
      {"wrong owner",
       [](const Tree& t) {
         Write(t.Vendor() + "/a.conf", kGood);
         (void)::chown((t.Vendor() + "/a.conf").c_str(), 65534, 0);
       },
       {}, "a.conf: admits nobody: owned by uid 65534, not root"},
      {"group writable", [](const Tree& t) { Write(t.Vendor() + "/a.conf", kGood, 0664); }, {},
       "a.conf: admits nobody: writable by its group"},
      {"writable directory",
       [](const Tree& t) {
         // The file itself is good; the expected line names the directory, and nothing in it is
         // admitted.
         Write(t.Vendor() + "/a.conf", kGood);
         ::chmod(t.Vendor().c_str(), 0777);
       },
       {}, "vendor: ignored: directory " },
      {"directory of another owner above",
       [](const Tree& t) {
         Write(t.Admin() + "/a.conf", kGood);
         // With vendor/ gone only admin/ can be reported, which keeps to the single problem line
         // the loop demands. A missing directory gives no line of its own.
         std::filesystem::remove(t.Vendor());
         (void)::chown(t.root().c_str(), 65534, 0);
       },
       {}, "admin: ignored: directory "},
      {"symlink",
       [](const Tree& t) {
         // The target is good and lies outside both policy directories, so only the link in
         // vendor/ is under test.
         Write(t.root() + "/elsewhere.conf", kGood);
         (void)::symlink((t.root() + "/elsewhere.conf").c_str(), (t.Vendor() + "/a.conf").c_str());
       },
       {}, "a.conf: admits nobody: a symbolic link"},
      {"oversize", [](const Tree& t) { Write(t.Vendor() + "/a.conf", kGood + std::string(70000, '#')); }, {},
       "a.conf: admits nobody: larger than 65536 bytes"},
      {"masked by an empty file",
       [](const Tree& t) {
         Write(t.Vendor() + "/a.conf", kGood);
         // An empty file of the same name in admin/ switches the vendor's file off. That is
         // counted in masked and is no problem line.
         Write(t.Admin() + "/a.conf", "");
       },
       {}, "", 1},
      {"masked by a link to /dev/null",
       [](const Tree& t) {
         Write(t.Vendor() + "/a.conf", kGood);
         (void)::symlink("/dev/null", (t.Admin() + "/a.conf").c_str());
       },
       {}, "", 1},
      {"overridden",
       [](const Tree& t) {
         Write(t.Vendor() + "/a.conf", kGood);
         // The admin's file replaces the vendor's of the same name, which does not count as
         // masked. The vendor's b.conf has no rival and stays.
         Write(t.Admin() + "/a.conf", "[Client]\nRequire = group privhelper-client\nCommands = control\n");
         Write(t.Vendor() + "/b.conf", kGood);
       },
       {"a.conf", "b.conf"}, ""},
      {"other names ignored",
       [](const Tree& t) {
         // Were either file read, "junk" would be a syntax error, so the empty problem list shows
         // that both names are passed over in silence.
         Write(t.Vendor() + "/a.conf.dpkg-old", "junk");
         Write(t.Vendor() + "/.hidden.conf", "junk");
       },
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, because the setups change owners and modes that would otherwise
    // carry over to the next one.
    Tree tree;
    c.setup(tree);
    // The order matters: a file in the second directory wins over its namesake in the first.
    const LoadedPolicy loaded = LoadClientPolicy({tree.Vendor(), tree.Admin()}, &Names);
    // Holds for the refusing cases too: a refused file or directory is a problem line, not a
    // failed load.
    EXPECT_TRUE(loaded.ok);
    std::vector<std::string> names;
    for (const PolicyClient& client : loaded.clients) names.push_back(client.path.substr(client.path.rfind('/') + 1));
    EXPECT_EQ(names, c.clients);
    std::string problems;
    for (const std::string& line : loaded.problems) problems += line + "\n";
    if (c.problem.empty()) {
      EXPECT_EQ(problems, "");
    } else {
      EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
      EXPECT_EQ(loaded.problems.size(), 1u) << problems;
    }
    EXPECT_EQ(loaded.masked.size(), c.masked);
    if (std::string(c.name) == "overridden") {
      // Stops the test here if the count is wrong, since the next lines index into the vector.
      ASSERT_EQ(loaded.clients.size(), 2u);
      EXPECT_EQ(loaded.clients[0].path, tree.Admin() + "/a.conf");
      // The file grants "control" alone, and the description also lists "quit".
      EXPECT_EQ(loaded.clients[0].entry.grant.Describe(), "control quit");
    }
  }
}

TEST(ClientPolicyFilesTest, MissingDirectoriesHoldNoFiles) {
  const LoadedPolicy loaded = LoadClientPolicy({"/nonexistent/privhelper/a", "/nonexistent/privhelper/b"}, &Names);
  EXPECT_TRUE(loaded.ok);
  EXPECT_TRUE(loaded.clients.empty());
  EXPECT_TRUE(loaded.problems.empty());
}

}  // namespace
}  // namespace privhelper::linux_platform
