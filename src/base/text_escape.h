// The escape of user-chosen text (see privhelper/text.h), and what the log line and a
// streamed tool output need besides: cutting at a limit, and escaping in pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <privhelper/text.h>

namespace privhelper {

// Appends the escaped `text` to `out` while `out` stays within `limit` bytes, never
// cutting an escape or a character in two. False when something was left out.
bool AppendEscaped(std::string& out, std::string_view text, std::size_t limit,
                   LineBreaks breaks = LineBreaks::kEscape);

// How many leading bytes of `text` can be escaped now when more may follow: all but
// a trailing start of a UTF-8 sequence that the next bytes may complete.
std::size_t CompleteLength(std::string_view text);

}  // namespace privhelper
