// The requirement language: its texts, and its judgement over made-up facts.
#include "policy/requirement.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace privhelper::admission {
namespace {

using namespace std::string_literals;
using Kind = Clause::Kind;

// Checks a small language of clauses joined by "and", from text to decision. The helpers build the
// clauses that ParseRequirement is expected to return, and a second table lists texts it must
// refuse. Parsed clauses then go to Evaluate with a FakeFacts object, which counts how often the
// executable and its digest are requested, so the tests see the cost of a decision as well as its
// result. DecideByIds is tested last on ids alone, where a third outcome says the process still
// has to be looked at.
Clause Uid(std::uint32_t id) { return {Kind::kUid, id, ""}; }
Clause Gid(std::uint32_t id) { return {Kind::kGid, id, ""}; }
// Differs from Gid in what it matches: with effective gid 100 and supplementary groups 20 and 30,
// "group 20" holds while "gid 20" fails.
Clause Group(std::uint32_t id) { return {Kind::kGroup, id, ""}; }
Clause Exe(std::string path) { return {Kind::kExe, 0, std::move(path)}; }
Clause Sha(std::string hex) { return {Kind::kSha256, 0, std::move(hex)}; }

const std::string kHexLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The same 64 digits as kHexLower with some letters in upper case. Parsing must fold them to lower
// case, since the expected clause is Sha(kHexLower).
const std::string kHexMixed = "0123456789ABCDEF0123456789abcdef0123456789AbCdEf0123456789abcdef";
// Well formed, 64 digits long, and different from kHexLower, so a clause with it parses and then
// fails in evaluation.
const std::string kOtherHex(64, 'e');

// ---- Parsing ---------------------------------------------------------------------------

TEST(ParseRequirement, AcceptsWellFormedTexts) {
  struct Case {
    std::string text;
    std::vector<Clause> clauses;
  };
  // 4294967294 is the largest id accepted; one more is refused in the next test. An " and " inside
  // quotes belongs to the path and does not split the clause. "uid 0 and uid 1" parses although no
  // peer can meet it, because contradictions are left to evaluation.
  const Case cases[] = {
      {"uid 0", {Uid(0)}},
      {"gid 4294967294", {Gid(4294967294u)}},
      {"uid 65534", {Uid(65534)}},
      {R"(exe "/usr/bin/privhelperctl")", {Exe("/usr/bin/privhelperctl")}},
      {R"(exe "/opt/a and b/c d")", {Exe("/opt/a and b/c d")}},
      {R"(exe "/")", {Exe("/")}},
      {"sha256 \"" + kHexLower + "\"", {Sha(kHexLower)}},
      {"sha256 \"" + kHexMixed + "\"", {Sha(kHexLower)}},
      {R"(uid 0 and exe "/usr/bin/x")", {Uid(0), Exe("/usr/bin/x")}},
      {"uid 0 and gid 5 and exe \"/x\" and sha256 \"" + kHexLower + "\"",
       {Uid(0), Gid(5), Exe("/x"), Sha(kHexLower)}},
      {"sha256 \"" + kHexLower + "\" and uid 7", {Sha(kHexLower), Uid(7)}},
      {"uid 0 and uid 1", {Uid(0), Uid(1)}},
      {"group 4294967294", {Group(4294967294u)}},
      {R"(group 7 and exe "/x")", {Group(7), Exe("/x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseRequirement(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.clauses);
  }
}

TEST(ParseRequirement, RefusesMalformedTexts) {
  const std::string hex = kHexLower;
  // Spacing is exact: one space between words and none at either end. Ids are plain decimal, so
  // "0" is fine but "00" and "01" are not. The digest texts miss by one property each: 63 digits,
  // 65 digits, or 64 characters with one that is not hex. The path with a NUL needs its s suffix;
  // without it the string would end at the NUL and be refused merely for its missing closing
  // quote.
  const std::string cases[] = {
      "",
      " ",
      "and",
      " and ",
      "uid",
      "uid ",
      "uid 0 ",
      " uid 0",
      "uid  0",
      "uid\t0",
      "uid 0\n",
      "UID 0",
      "user 0",
      "pid 1",
      "uid 0 and",
      "uid 0 and ",
      "and uid 0",
      "uid 0 and and gid 0",
      "uid 0  and gid 0",
      "uid 0 and  gid 0",
      "uid 0 AND gid 0",
      "uid 0 or gid 0",
      "uid 0, gid 0",
      "uid 0 gid 0",
      "uid 0 0",
      "uid -1",
      "uid +1",
      "uid 01",
      "uid 00",
      "uid 0x10",
      "uid 1.0",
      "uid 1a",
      "uid 4294967295",
      "uid 4294967296",
      "gid 99999999999999999999999",
      "gid root",
      "group",
      "group 01",
      "group 4294967295",
      "groups 5",
      "group -1",
      "uid \"0\"",
      "exe",
      "exe /bin/true",
      "exe \"/bin/true",
      "exe /bin/true\"",
      "exe \"/bin/true\" extra",
      "exe \"/bin/true\"and uid 0",
      "exe  \"/bin/true\"",
      "exe \"\"",
      "exe \"bin/true\"",
      "exe \"/bin/\"true\"",
      "exe \"/bin/\0true\""s,
      "exe '/bin/true'",
      "sha256",
      "sha256 \"\"",
      "sha256 " + hex,
      "sha256 \"" + hex.substr(1) + "\"",
      "sha256 \"" + hex + "0\"",
      "sha256 \"" + hex.substr(1) + "g\"",
      "sha256 \"" + hex.substr(2) + "0x\"",
      "sha256 \"" + hex.substr(1) + " \"",
      "sha256 \"" + hex + "\" and",
      "sha256 \"" + hex,
  };
  for (const std::string& text : cases) {
    // The brackets make leading and trailing spaces visible in a failure message.
    SCOPED_TRACE("[" + text + "]");
    EXPECT_FALSE(ParseRequirement(text).has_value());
  }
}

// ---- Evaluation over made-up facts ------------------------------------------------------

class FakeFacts final : public PeerFacts {
 public:
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // Unset means the groups could not be read, which is not the same as an empty list; a group
  // clause can then hold only through the effective gid.
  std::optional<std::vector<std::uint32_t>> groups;
  std::optional<FileIdentity> exe;
  std::optional<std::string> digest;
  std::map<std::string, FileIdentity> named;  // a path left out could not be stat'ed
  // Both counters start at zero in each new object and go up even when the answer is nullopt, so a
  // failed lookup still counts as asked.
  int exe_asked = 0;
  int digest_asked = 0;

  std::uint32_t EffectiveUid() const override { return uid; }
  std::uint32_t EffectiveGid() const override { return gid; }
  std::optional<std::vector<std::uint32_t>> Groups() const override { return groups; }
  std::optional<FileIdentity> Executable() override {
    ++exe_asked;
    return exe;
  }
  std::optional<std::string> ExecutableDigest() override {
    ++digest_asked;
    return digest;
  }
  // Not counted, unlike the two lookups above. A path missing from the map gives nullopt, and the
  // exe clause that names it fails.
  std::optional<FileIdentity> NamedFile(const std::string& path) const override {
    const auto it = named.find(path);
    if (it == named.end()) return std::nullopt;
    return it->second;
  }
};

// The peer runs /x/a; /x/b is another file; /x/missing could not be stat'ed.
constexpr FileIdentity kFileA{8, 1001};
constexpr FileIdentity kFileB{8, 1002};
// Shares 1001 with kFileA but has 9 in place of 8. With /x/c mapped to it, a comparison of the
// inode alone would wrongly admit the peer.
constexpr FileIdentity kSameInodeOtherDevice{9, 1001};

TEST(AdmissionEvaluateTest, EachClauseMustHoldAndOnlyNeededFactsAreRead) {
  struct Case {
    std::string requirement;
    bool exe_known;
    bool digest_known;
    bool admitted;
    bool exe_asked;
    bool digest_asked;
  };
  const std::string d = "sha256 \"" + kHexLower + "\"";
  const std::string d_mixed = "sha256 \"" + kHexMixed + "\"";
  const std::string d_other = "sha256 \"" + kOtherHex + "\"";
  // Cost decides the order, not the text: ids first, then the executable, then the digest. For the
  // digest clause followed by "uid 0", the uid 1000 peer fails at once and both asked columns are
  // false.
  const Case cases[] = {
      {"uid 1000", true, true, true, false, false},
      {"uid 0", true, true, false, false, false},
      {"gid 100", true, true, true, false, false},
      {"gid 1000", true, true, false, false, false},
      {"uid 1000 and gid 100", true, true, true, false, false},
      {"uid 1000 and gid 101", true, true, false, false, false},
      {"uid 1000 and uid 1001", true, true, false, false, false},
      {R"(exe "/x/a")", true, true, true, true, false},
      {R"(exe "/x/b")", true, true, false, true, false},
      {R"(exe "/x/c")", true, true, false, true, false},
      {R"(exe "/x/missing")", true, true, false, true, false},
      {R"(exe "/x/a")", false, true, false, true, false},
      {R"(exe "/x/a" and exe "/x/b")", true, true, false, true, false},
      {d, true, true, true, false, true},
      {d_mixed, true, true, true, false, true},
      {d_other, true, true, false, false, true},
      {d, true, false, false, false, true},
      {d + " and " + d_other, true, true, false, false, true},
      // A failing id stops before the executable is touched, wherever it stands.
      {"uid 0 and " + d, true, true, false, false, false},
      {d + " and uid 0", true, true, false, false, false},
      {R"(exe "/x/a" and gid 0)", true, true, false, false, false},
      // A failing executable stops before hashing.
      {d + R"( and exe "/x/b")", true, true, false, true, false},
      {"uid 1000 and gid 100 and exe \"/x/a\" and " + d, true, true, true, true, true},
      // Groups: the effective gid or a supplementary group; unknown groups refuse.
      {"group 100", true, true, true, false, false},
      {"group 20", true, true, true, false, false},
      {"group 30", true, true, true, false, false},
      {"group 21", true, true, false, false, false},
      {"gid 20", true, true, false, false, false},
      {"group 21 and " + d, true, true, false, false, false},
      {R"(group 30 and exe "/x/a")", true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement);
    auto clauses = ParseRequirement(c.requirement);
    ASSERT_TRUE(clauses.has_value());
    FakeFacts facts;
    facts.uid = 1000;
    facts.gid = 100;
    // 100 is kept out of the list, so "group 100" can hold only through the effective gid and
    // "group 20" only through the list.
    facts.groups = std::vector<std::uint32_t>{20, 30};
    facts.named = {{"/x/a", kFileA}, {"/x/b", kFileB}, {"/x/c", kSameInodeOtherDevice}};
    // When left unset, exe "/x/a" is refused even though that path can still be looked up: an
    // unknown executable matches nothing.
    if (c.exe_known) facts.exe = kFileA;
    if (c.digest_known) facts.digest = kHexLower;
    EXPECT_EQ(Evaluate(*clauses, facts), c.admitted);
    // Compares with zero because the number of requests is not fixed by the test, only whether
    // there was one.
    EXPECT_EQ(facts.exe_asked > 0, c.exe_asked);
    EXPECT_EQ(facts.digest_asked > 0, c.digest_asked);
  }
}

// A plain "every clause holds" check would be true for an empty list, so this case needs its own
// refusal. The default facts have uid 0, which shows that not even root passes.
TEST(AdmissionEvaluateTest, NoClausesAdmitsNobody) {
  FakeFacts facts;
  EXPECT_FALSE(Evaluate({}, facts));
}

// The groups are left unset: 100 matches the effective gid and holds, while 20 cannot be confirmed
// and is refused.
TEST(AdmissionEvaluateTest, UnknownGroupsHoldOnlyTheEffectiveGid) {
  FakeFacts facts;
  facts.gid = 100;
  EXPECT_TRUE(Evaluate({Group(100)}, facts));
  EXPECT_FALSE(Evaluate({Group(20)}, facts));
}

TEST(AdmissionDecideByIdsTest, TheIdsAloneRefuseAdmitOrAskForTheProcess) {
  struct Case {
    const char* name;
    std::string requirement;
    std::optional<PeerIds> ids;
    SocketDecision decision;
  };
  const PeerIds peer{42, 1000, 100, std::vector<std::uint32_t>{20}};
  // kNeedsProcess appears only where the id clauses hold, or there are none, and an exe or sha256
  // clause remains. "uid 0" with an exe clause is refused straight away for uid 1000, as nothing
  // about the executable could change that. Ids or groups that could not be read lead to refusal,
  // not to a look at the process.
  const Case cases[] = {
      {"ids hold", "uid 1000 and group 20", peer, SocketDecision::kAdmitted},
      {"an id fails", "uid 0", peer, SocketDecision::kRefused},
      {"an id fails before the executable", R"(uid 0 and exe "/x")", peer, SocketDecision::kRefused},
      {"the executable is still to see", R"(uid 1000 and exe "/x")", peer, SocketDecision::kNeedsProcess},
      {"a digest is still to see", "sha256 \"" + kHexLower + "\"", peer, SocketDecision::kNeedsProcess},
      {"ids unread", "uid 1000", std::nullopt, SocketDecision::kRefused},
      {"groups unknown", "group 20", PeerIds{42, 1000, 100, std::nullopt}, SocketDecision::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clauses = ParseRequirement(c.requirement);
    ASSERT_TRUE(clauses);
    EXPECT_EQ(DecideByIds(*clauses, c.ids), c.decision);
  }
  // An empty list leaves no id clause to fail and nothing to ask the process, yet it must end in
  // refusal and not in admission.
  EXPECT_EQ(DecideByIds({}, peer), SocketDecision::kRefused) << "no clause admits nobody";
}

}  // namespace
}  // namespace privhelper::admission
