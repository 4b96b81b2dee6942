#include "base/sha256.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace privhelper {
namespace {

// The digest as sha256sum, a program nobody here wrote, works it out.
std::string SumOf(const std::string& data) {
  char path[] = "/tmp/sha256_test.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  std::string hex;
  if (written) {
    if (FILE* pipe = ::popen((std::string("sha256sum ") + path).c_str(), "re")) {
      char buffer[65] = {};
      if (std::fread(buffer, 1, 64, pipe) == 64) hex.assign(buffer, 64);
      char rest[256];
      while (std::fread(rest, 1, sizeof(rest), pipe) > 0) {
      }
      if (::pclose(pipe) != 0) hex.clear();
    }
  }
  ::unlink(path);
  return hex;
}

struct DigestCase {
  const char* name;
  std::string data;
  std::size_t piece;  // fed this many bytes an Update
};

TEST(Sha256Test, AgreesWithSha256sum) {
  std::string bytes;
  for (int i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  const std::vector<DigestCase> cases = {
      {"empty", "", 1},
      {"abc", "abc", 3},
      {"55 bytes: the length fits the last block", std::string(55, 'x'), 55},
      {"56 bytes: the length needs a block more", std::string(56, 'x'), 56},
      {"63 bytes", std::string(63, 'x'), 63},
      {"64 bytes: one whole block", std::string(64, 'x'), 64},
      {"65 bytes", std::string(65, 'x'), 65},
      {"two blocks byte by byte", std::string(128, 'y'), 1},
      {"binary, pieces that straddle blocks", bytes, 7},
      {"binary, pieces of 100", bytes, 100},
      {"binary, at once", bytes, bytes.size()},
      {"a million a's", std::string(1'000'000, 'a'), 16 * 1024},
  };
  for (const DigestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = SumOf(c.data);
    ASSERT_EQ(expected.size(), 64u);
    Sha256 sha;
    for (std::size_t at = 0; at < c.data.size(); at += c.piece) {
      sha.Update(c.data.data() + at, std::min(c.piece, c.data.size() - at));
    }
    EXPECT_EQ(HexOf(sha.Finish()), expected);
  }
}

}  // namespace
}  // namespace privhelper
