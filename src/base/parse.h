// Parsing of integers and of kernel text ("Key: value" lines). The base floor: no OS
// header, nothing of this project; every program may include it.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <type_traits>

namespace privhelper {

// An integer written in `base` that is the whole of `text`: digits only, a leading '-'
// for signed types alone (never '+'), no blanks, in range of T. Leading zeros are
// taken. Callers trim what their source adds (see TrimLineEnd) before asking.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T value{};
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value, base);
  if (text.empty() || error != std::errc() || end != last) return std::nullopt;
  return value;
}

// A sysfs or /proc attribute without the newline (and spaces) the kernel ends it with.
std::string_view TrimLineEnd(std::string_view text);

// Calls `visit(line)` for each line of `text`, without its '\n'; a last line without
// one counts, an empty text has none. A visitor that returns bool stops the walk with
// false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if constexpr (std::is_same_v<decltype(visit(line)), bool>) {
      if (!visit(line)) return;
    } else {
      visit(line);
    }
  }
}

// Calls `visit(key, value)` for each "Key: value" line of /proc text (status, io,
// fdinfo, smaps): the key is what stands before the line's first ':', the value what
// follows it without its leading spaces and tabs. Lines without a ':' are passed over.
// A visitor that returns bool stops the walk with false.
template <typename Visit>
void ForEachKeyValue(std::string_view text, Visit visit) {
  ForEachLine(text, [&visit](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if constexpr (std::is_same_v<decltype(visit(line, value)), bool>) {
      return visit(line.substr(0, colon), value);
    } else {
      visit(line.substr(0, colon), value);
      return true;
    }
  });
}

// The value of the first line whose key is `key`; nothing when no line has it.
std::optional<std::string_view> FindKeyValue(std::string_view text, std::string_view key);

}  // namespace privhelper
