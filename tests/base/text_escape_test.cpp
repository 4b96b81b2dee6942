// Escaping of text any user chooses, before it reaches a terminal or a log.
#include "base/text_escape.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "support/escape_cases.h"

namespace privhelper {
namespace {

using testing::EscapeCase;
using testing::SharedEscapeCases;

TEST(TextEscapeTest, ControlsAndInvalidBytesAreEscaped) {
  const std::vector<EscapeCase> cases = SharedEscapeCases();
  ASSERT_FALSE(cases.empty()) << PRIVHELPER_ESCAPE_CASES;
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeText(c.text), c.escaped);
  }
}

TEST(TextEscapeTest, LineBreaksKeptOnlyWhenAsked) {
  EXPECT_EQ(EscapeText("a\tb\nc\r\x1b[2J\n", LineBreaks::kKeep), "a\tb\nc\\r\\e[2J\n");
  EXPECT_EQ(EscapeText("a\tb\nc", LineBreaks::kEscape), "a\\tb\\nc");
}

// Every string of up to three bytes drawn from the bytes that matter: what comes out is
// valid UTF-8 to the C library's own decoder and holds no control character.
TEST(TextEscapeTest, OutputIsAlwaysPrintableUtf8) {
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  const std::vector<unsigned char> bytes = {0x00, 0x09, 0x0a, 0x1b, 0x20, 0x41, 0x5c, 0x7f,
                                            0x80, 0x9b, 0xa0, 0xbf, 0xc0, 0xc2, 0xc3, 0xdf,
                                            0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  std::vector<std::string> inputs = {""};
  for (int length = 0; length < 3; ++length) {
    const std::size_t before = inputs.size();
    for (std::size_t i = 0; i < before; ++i) {
      if (inputs[i].size() != static_cast<std::size_t>(length)) continue;
      for (unsigned char b : bytes) inputs.push_back(inputs[i] + static_cast<char>(b));
    }
  }
  for (const std::string& input : inputs) {
    const std::string out = EscapeText(input);
    std::mbstate_t state{};
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      wchar_t wc;
      const std::size_t n = std::mbrtowc(&wc, p, left, &state);
      ASSERT_TRUE(n != 0 && n != static_cast<std::size_t>(-1) && n != static_cast<std::size_t>(-2))
          << "not UTF-8: " << out;
      ASSERT_FALSE(std::iswcntrl(static_cast<wint_t>(wc))) << "a control character in: " << out;
      p += n;
      left -= n;
    }
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(TextEscapeTest, AppendStopsBeforeAUnitThatWouldPassTheLimit) {
  std::string out = "ab";
  EXPECT_FALSE(AppendEscaped(out, "c\x1b" "d", 4));
  EXPECT_EQ(out, "abc");
  out = "ab";
  EXPECT_FALSE(AppendEscaped(out, "\xe2\x82\xac", 4));
  EXPECT_EQ(out, "ab");
  out = "ab";
  EXPECT_TRUE(AppendEscaped(out, "\xe2\x82\xac", 5));
  EXPECT_EQ(out, "ab\xe2\x82\xac");
}

TEST(TextEscapeTest, CompleteLengthHoldsBackOnlyACutSequence) {
  EXPECT_EQ(CompleteLength("abc"), 3u);
  EXPECT_EQ(CompleteLength("ab\xe2\x82"), 2u);
  EXPECT_EQ(CompleteLength("ab\xe2\x82\xac"), 5u);
  EXPECT_EQ(CompleteLength("a\xf0\x9f\x98"), 1u);
  EXPECT_EQ(CompleteLength("a\xff"), 2u) << "a byte that starts nothing is escaped at once";
  EXPECT_EQ(CompleteLength("a\xe2" "A"), 3u) << "a start already broken is not waited on";
}

}  // namespace
}  // namespace privhelper
