#pragma once
// Making bytes from a peer safe to print on a terminal or in a log line, and text safe to
// keep in a one-line field. Nothing a server or client sends can then split a line, move
// the cursor or set a window title.
#include <string>
#include <string_view>

namespace vantik {

// Every byte below 0x20, 0x7F and every byte above 0x7E becomes "\xNN" (two upper-case
// hex digits); a backslash becomes "\\". The result is plain printable ASCII. For raw
// bytes whose encoding is unknown: hello codes, log lines.
std::string escape_bytes(std::string_view bytes);

// For UTF-8 text shown to a person: keeps printable characters, also non-ASCII ones, and
// escapes as "\xNN" each byte of a C0 or C1 control character (U+0000-U+001F, U+007F,
// U+0080-U+009F), of an invisible direction control (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069) and each byte that is not part of a valid UTF-8 sequence. A
// backslash becomes "\\". The result is valid UTF-8 without control characters.
std::string escape_controls(std::string_view utf8);

// UTF-8 text as a one-line field keeps it: the control characters named above (line
// breaks and tabs among them) are dropped at both ends, and each run of them inside
// becomes one blank. Other bytes, also those that are not UTF-8, stay as they are.
std::string blank_controls(std::string_view utf8);

}  // namespace vantik
