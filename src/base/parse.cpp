#include "base/parse.h"

namespace privhelper {

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> FindKeyValue(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  ForEachKeyValue(text, [&](std::string_view line_key, std::string_view value) {
    if (line_key == key) found = value;
    return !found.has_value();
  });
  return found;
}

}  // namespace privhelper
