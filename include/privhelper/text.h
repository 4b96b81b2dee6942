// Text that any user chooses (a process name, an argument, a path) made safe to show
// on a terminal or write into a log line: nothing in it can move the cursor, clear
// the screen, end the line or pass for another record. Names, arguments and paths
// reach a client as the kernel holds them, any bytes: escape them before showing them.
//
// Kept as they are: printable ASCII and every valid UTF-8 character from U+00A0 up.
// Escaped: the backslash as \\; BEL, BS, TAB, LF, VT, FF, CR and ESC as \a \b \t \n \v
// \f \r \e; every other C0 control and DEL as \xHH; the C1 controls (U+0080 to U+009F,
// which some terminals obey like ESC sequences) byte by byte as \xc2\xHH; the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069,
// which reorder what follows on the screen) byte by byte as \xHH; and every
// byte that does not belong to a valid UTF-8 sequence (overlong forms, surrogates,
// code points past U+10FFFF, stray continuation bytes, a cut sequence) as \xHH. The
// result is valid UTF-8, holds no control character, and reads back unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace privhelper {

enum class LineBreaks {
  kEscape,  // one line: LF and TAB are escaped too
  kKeep,    // LF and TAB kept, for multi-line text such as a tool's output
};

std::string EscapeText(std::string_view text, LineBreaks breaks = LineBreaks::kEscape);

}  // namespace privhelper
