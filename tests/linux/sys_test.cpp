/*
 * Feeds literal texts to the integer parser, the line-end trimmer and the line and key scanners,
 * and compares what comes back with tables of expected results. No test opens a system file, so
 * the outcome does not depend on the machine it runs on. A refusal is expected as an empty
 * optional, never as zero or as a partial number. The scanners build on one another in meaning:
 * lines first, then key and value pairs within lines, then the first value of one key.
 */
#include "platform/linux/sys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace privhelper::linux_platform {
namespace {

// Each row is parsed as a signed 32-bit and as an unsigned 64-bit number, because the same text
// can be good for one and not the other. "2147483648" is one past the int32 maximum, so it gives
// nothing there and 2147483648 as uint64.
TEST(ParseIntegerTest, TakesWholeNumbersInRangeAndNothingElse) {
  struct Case {
    std::string_view text;
    int base;
    std::optional<std::int32_t> as_int32;
    std::optional<std::uint64_t> as_uint64;
  };
  // The int32 minimum is written as -2147483647 - 1 because 2147483648 does not fit an int, so
  // negating it would give a wider type. The row with an embedded NUL passes its length of 3,
  // since a view made from the bare literal would end at the NUL and become a valid "12". In base
  // 8, "0100002" is 32768 + 2 = 32770.
  const Case cases[] = {
      {"0", 10, 0, 0},
      {"42", 10, 42, 42},
      {"007", 10, 7, 7},
      {"2147483647", 10, 2147483647, 2147483647u},
      {"-2147483648", 10, -2147483647 - 1, std::nullopt},
      {"18446744073709551615", 10, std::nullopt, UINT64_MAX},
      // A sign: '-' on signed types alone, '+' never.
      {"-5", 10, -5, std::nullopt},
      {"-0", 10, 0, std::nullopt},
      {"+5", 10, std::nullopt, std::nullopt},
      {"-", 10, std::nullopt, std::nullopt},
      {"--5", 10, std::nullopt, std::nullopt},
      // Overflow of the type asked for.
      {"2147483648", 10, std::nullopt, 2147483648u},
      {"-2147483649", 10, std::nullopt, std::nullopt},
      {"18446744073709551616", 10, std::nullopt, std::nullopt},
      {"99999999999999999999999", 10, std::nullopt, std::nullopt},
      // The whole text or nothing: no blanks on either side, no junk.
      {"", 10, std::nullopt, std::nullopt},
      {" 12", 10, std::nullopt, std::nullopt},
      {"\t12", 10, std::nullopt, std::nullopt},
      {"12 ", 10, std::nullopt, std::nullopt},
      {"12\n", 10, std::nullopt, std::nullopt},
      {"12x", 10, std::nullopt, std::nullopt},
      {"1 2", 10, std::nullopt, std::nullopt},
      {"1e3", 10, std::nullopt, std::nullopt},
      {"1.0", 10, std::nullopt, std::nullopt},
      {std::string_view("12\0", 3), 10, std::nullopt, std::nullopt},
      // Other bases, as maps and fdinfo write them: no prefix.
      {"ff", 16, 255, 255},
      {"7fffffffffff", 16, std::nullopt, 0x7fffffffffffu},
      {"0x1f", 16, std::nullopt, std::nullopt},
      {"ff", 10, std::nullopt, std::nullopt},
      {"0100002", 8, 32770, 32770},
      {"8", 8, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make leading and trailing blanks of the failing text visible in the trace.
    SCOPED_TRACE(testing::Message() << '"' << std::string(c.text) << "\" base " << c.base);
    EXPECT_EQ(ParseInteger<std::int32_t>(c.text, c.base), c.as_int32);
    EXPECT_EQ(ParseInteger<std::uint64_t>(c.text, c.base), c.as_uint64);
  }
  // The bounds of a narrow unsigned type, as ids are read.
  EXPECT_EQ(ParseInteger<std::uint32_t>("4294967295"), 4294967295u);
  // One past the uint32 maximum must be refused; a wrapped result would be 0.
  EXPECT_EQ(ParseInteger<std::uint32_t>("4294967296"), std::nullopt);
}

// The parser refuses "12 " by itself, so "12 \n" giving 12 shows that the trim also takes a space
// before the newline. A tab there stays and spoils the number, and so does a leading space.
TEST(ParseIntegerTest, AttributeTextLosesOnlyItsLineEnd) {
  const struct {
    std::string_view text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"1\n", 1},        {"-3\n", -3},           {"12 \n", 12},         {"7\n\n", 7},
      {"\n", std::nullopt}, {"", std::nullopt},  {" 5\n", std::nullopt}, {"5\t\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseInteger<std::int32_t>(TrimLineEnd(c.text)), c.value);
  }
}

// An empty value and a missing key are different results: the first is an optional holding "", the
// second holds nothing. The row with "Pid:" directly before another line also requires that
// skipping blanks stops at the newline, or the value would become text of the next line.
TEST(KeyValueScanTest, FindsTheFirstLineOfTheWholeKey) {
  const struct {
    const char* name;
    std::string_view text;
    std::string_view key;
    std::optional<std::string_view> value;
  } cases[] = {
      {"status line", "Name:\tbash\nPid:\t42\nPPid:\t1\n", "Pid", "42"},
      {"spaces and tabs before the value go", "Rss:      \t  12 kB\n", "Rss", "12 kB"},
      {"what follows the value stays", "Pid:\t42 \n", "Pid", "42 "},
      {"the first of two", "pos:\t1\npos:\t2\n", "pos", "1"},
      {"a longer key is another key", "NSpid:\t7\nTracerPid:\t0\nPid:\t8\n", "Pid", "8"},
      {"a key that starts the same", "Pidx:\t3\n", "Pid", std::nullopt},
      {"a key with a leading blank", " Pid:\t3\n", "Pid", std::nullopt},
      {"keys are case-sensitive", "pid:\t3\n", "Pid", std::nullopt},
      {"the value may hold colons", "flags:\ta:b\n", "flags", "a:b"},
      {"an empty value", "Pid:\nx: 1\n", "Pid", ""},
      {"lines without a colon are passed over", "junk\n\nPid: 4\n", "Pid", "4"},
      {"the last line needs no newline", "a: 1\nPid: 5", "Pid", "5"},
      {"a missing key", "a: 1\nb: 2\n", "Pid", std::nullopt},
      {"an empty text", "", "Pid", std::nullopt},
      {"an empty key", ": 9\n", "", "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindKeyValue(c.text, c.key), c.value);
  }
}

// A newline ends a line and does not start another, so "a\n" is one line and "a\nb\n\n" is three,
// the last one empty.
TEST(KeyValueScanTest, EveryLineIsVisitedUntilTheVisitorStops) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\nb\n\n", {"a", "b", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    std::vector<std::string_view> seen;
    ForEachLine(c.text, [&](std::string_view line) { seen.push_back(line); });
    EXPECT_EQ(seen, c.lines);
  }
  std::vector<std::string_view> seen;
  // A visitor that returns false ends the scan after the current line. "stop" is recorded before
  // the return, so it is in the result and "b" is not.
  ForEachLine("a\nstop\nb\n", [&](std::string_view line) {
    seen.push_back(line);
    return line != "stop";
  });
  EXPECT_EQ(seen, (std::vector<std::string_view>{"a", "stop"}));

  using Pair = std::pair<std::string_view, std::string_view>;
  std::vector<Pair> pairs;
  // The line without a colon causes no call at all, while a lone ":" counts as a pair with an
  // empty key and an empty value.
  ForEachKeyValue("Name:\tcat\nno colon\nVmFlags: rd wr\n:\nPid: 7\n",
                  [&](std::string_view key, std::string_view value) { pairs.emplace_back(key, value); });
  EXPECT_EQ(pairs, (std::vector<Pair>{{"Name", "cat"}, {"VmFlags", "rd wr"}, {"", ""}, {"Pid", "7"}}));
  pairs.clear();
  // The same stop rule holds for pairs: "b" is stored, then the false return keeps "c" from being
  // visited.
  ForEachKeyValue("a: 1\nb: 2\nc: 3\n", [&](std::string_view key, std::string_view value) {
    pairs.emplace_back(key, value);
    return key != "b";
  });
  EXPECT_EQ(pairs, (std::vector<Pair>{{"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace privhelper::linux_platform
