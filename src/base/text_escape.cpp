#include "base/text_escape.h"

#include <limits>

namespace privhelper {
namespace {

bool Continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence that starts `text` (1 to 4), or 0 when its
// first byte starts none. `complete` false: the bytes so far are a valid start that
// the text ends in.
std::size_t SequenceLength(std::string_view text, bool& complete) {
  complete = true;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // overlong
    if (lead == 0xed) high = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // overlong
    if (lead == 0xf4) high = 0x8f;  // past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) {
      complete = false;
      return 0;
    }
    const unsigned char c = byte(i);
    if (i == 1 ? (c < low || c > high) : !Continuation(c)) return 0;
  }
  return length;
}

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069: they reorder what a
// terminal shows after them, so a name could pass for another.
bool Bidirectional(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return byte(0) == 0xd8 && byte(1) == 0x9c;
  if (sequence.size() != 3 || byte(0) != 0xe2) return false;
  const unsigned char c = byte(2);
  if (byte(1) == 0x80) return c == 0x8e || c == 0x8f || (c >= 0xaa && c <= 0xae);
  return byte(1) == 0x81 && c >= 0xa6 && c <= 0xa9;
}

void AppendHex(std::string& out, unsigned char c) {
  constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 0xf];
}

// The escaped form of the unit that starts `text` into `unit`; the bytes it covers.
std::size_t NextUnit(std::string_view text, LineBreaks breaks, std::string& unit) {
  unit.clear();
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80) {
    const bool keep_break = breaks == LineBreaks::kKeep && (c == '\n' || c == '\t');
    if (keep_break || (c >= 0x20 && c < 0x7f && c != '\\')) {
      unit += static_cast<char>(c);
      return 1;
    }
    switch (c) {
      case '\\': unit = "\\\\"; break;
      case '\a': unit = "\\a"; break;
      case '\b': unit = "\\b"; break;
      case '\t': unit = "\\t"; break;
      case '\n': unit = "\\n"; break;
      case '\v': unit = "\\v"; break;
      case '\f': unit = "\\f"; break;
      case '\r': unit = "\\r"; break;
      case 0x1b: unit = "\\e"; break;
      default: AppendHex(unit, c);
    }
    return 1;
  }
  bool complete;
  const std::size_t length = SequenceLength(text, complete);
  if (length == 0) {
    AppendHex(unit, c);
    return 1;
  }
  if ((length == 2 && c == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) ||
      Bidirectional(text.substr(0, length))) {
    for (std::size_t i = 0; i < length; ++i) AppendHex(unit, static_cast<unsigned char>(text[i]));
    return length;
  }
  unit.assign(text.substr(0, length));
  return length;
}

}  // namespace

bool AppendEscaped(std::string& out, std::string_view text, std::size_t limit, LineBreaks breaks) {
  std::string unit;
  while (!text.empty()) {
    const std::size_t used = NextUnit(text, breaks, unit);
    if (out.size() > limit || unit.size() > limit - out.size()) return false;
    out += unit;
    text.remove_prefix(used);
  }
  return true;
}

std::string EscapeText(std::string_view text, LineBreaks breaks) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, std::numeric_limits<std::size_t>::max(), breaks);
  return out;
}

std::size_t CompleteLength(std::string_view text) {
  // A sequence is at most 4 bytes, so only the last 3 can be a start cut short.
  const std::size_t from = text.size() > 3 ? text.size() - 3 : 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    bool complete;
    if (SequenceLength(text.substr(i), complete) == 0 && !complete) return i;
  }
  return text.size();
}

}  // namespace privhelper
