#pragma once
// The debug output: diagnostic lines the user need not see (queue underflow and overflow,
// frame decoding times). Each call writes its text to standard error in one write, so lines
// from several threads do not interleave.
#include <string_view>

namespace vantik {

// Writes `text` as it stands; callers end it with '\n'.
void debug_line(std::string_view text);

// printf-style form of debug_line; texts longer than 1023 bytes are cut.
void debug_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantik
