// The loader of /etc/subuid on real files: it takes a file only as the policy files are
// taken, root's alone.
#include "platform/linux/subordinate_ids_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace privhelper::linux_platform {
namespace {

// Resolves two fixed names in place of the system's accounts, and only when asked about a user:
// "alice" gives 1001, while a group question or an unknown name gives nullopt.
std::optional<std::uint32_t> Users(bool is_user, std::string_view name) {
  if (is_user && name == "alice") return 1001;
  if (is_user && name == "bob") return 1002;
  return std::nullopt;
}

// A root-only directory under /run, removed at the end.
class Directory {
 public:
  Directory() {
    // mkdtemp writes the chosen name over the trailing X's, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/run/privhelper-subuid-unit-XXXXXX";
    if (::mkdtemp(path) != nullptr) path_ = path;
    ::chmod(path_.c_str(), 0755);
  }
  ~Directory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SubordinateIdsFileTest, TakenOnlyWhenRootAloneCanWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: files owned by root and by others";
  // Alice's range is 100000 to 165535 and bob's begins right after it, so uid 100000 belongs to
  // 1001 once the file is accepted.
  const std::string good = "alice:100000:65536\nbob:165536:65536\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> setup;
    bool ok;
    // 1001 shows that alice's line took effect; 100000, the uid itself, shows that no range covers
    // it.
    std::uint32_t owner_of_100000;
    std::string problem;  // in the one problem line; "" for none
  };
  // The temporary stream closes at the end of its statement, so the text is on file before the
  // mode changes. The mode is set explicitly because the umask would strip write bits such as
  // those of 0664 at creation.
  const auto write = [](const std::string& file, const std::string& text, mode_t mode) {
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  };
  const Case cases[] = {
      {"root's, mode 0644", [&](const std::string& f) { write(f, good, 0644); }, true, 1001, ""},
      {"no file: every uid its own", [](const std::string&) {}, true, 100000, ""},
      {"empty", [&](const std::string& f) { write(f, "", 0644); }, true, 100000, ""},
      {"writable by its group", [&](const std::string& f) { write(f, good, 0664); }, false, 100000,
       "writable by its group"},
      {"writable by others", [&](const std::string& f) { write(f, good, 0646); }, false, 100000,
       "writable by others"},
      {"another user's", [&](const std::string& f) {
         write(f, good, 0644);
         ASSERT_EQ(::chown(f.c_str(), 1001, 0), 0);
       }, false, 100000, "owned by uid 1001"},
      {"a link to root's file", [&](const std::string& f) {
         // The target is root's with mode 0644, so the link itself is the only ground for refusal.
         write(f + ".real", good, 0644);
         std::filesystem::create_symlink(f + ".real", f);
       }, false, 100000, "a symbolic link"},
      {"a directory", [](const std::string& f) { std::filesystem::create_directory(f); }, false, 100000,
       "not a regular file"},
      {"too large", [&](const std::string& f) {
         // The padding alone fills the limit, and the good lines in front push the file past it.
         write(f, good + std::string(kMaxSubuidSize, '#'), 0644);
       }, false, 100000, "larger than"},
      {"a bad line among good ones", [&](const std::string& f) { write(f, "x\n" + good, 0644); }, true, 1001,
       "line 1: not name_or_uid:start:count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, removed at the end of the iteration, so no file, link or
    // owner carries over to the next one.
    const Directory dir;
    const std::string file = dir.path() + "/subuid";
    c.setup(file);
    const LoadedSubordinateIds loaded = LoadSubordinateIds(&Users, file);
    EXPECT_EQ(loaded.ok, c.ok);
    EXPECT_EQ(loaded.ids.OwnerOf(100000), c.owner_of_100000);
    if (c.problem.empty()) {
      // The streamed operand is evaluated only when the expectation fails, that is when the list
      // has an entry, so front() is not called on an empty list.
      EXPECT_TRUE(loaded.problems.empty()) << loaded.problems.front();
    } else {
      ASSERT_EQ(loaded.problems.size(), 1u);
      EXPECT_NE(loaded.problems[0].find(c.problem), std::string::npos) << loaded.problems[0];
      // rfind with position 0 can match only at the start, so this requires the problem line to
      // begin with the file's path.
      EXPECT_EQ(loaded.problems[0].rfind(file, 0), 0u) << loaded.problems[0];
    }
  }
}

// A directory above the file that another user may change makes the file untrusted,
// however it is owned.
TEST(SubordinateIdsFileTest, ADirectoryAboveItMustBeRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const Directory dir;
  const std::string sub = dir.path() + "/open";
  std::filesystem::create_directory(sub);
  ::chmod(sub.c_str(), 0757);
  std::ofstream(sub + "/subuid") << "alice:100000:10\n";
  const LoadedSubordinateIds loaded = LoadSubordinateIds(&Users, sub + "/subuid");
  EXPECT_FALSE(loaded.ok);
  // A refused file contributes no ranges: alice's line is well formed, yet the uid still maps to
  // itself.
  EXPECT_EQ(loaded.ids.OwnerOf(100000), 100000u);
  ASSERT_EQ(loaded.problems.size(), 1u);
  EXPECT_NE(loaded.problems[0].find("writable by others"), std::string::npos) << loaded.problems[0];
}

}  // namespace
}  // namespace privhelper::linux_platform
