#pragma once
// The debug output: diagnostic lines the user need not see (queue underflow and overflow,
// frame decoding times). They are written only while debugging is switched on, with the
// environment variable VANTIK_DEBUG set to anything but empty or "0"; then each call writes
// its text to standard error in one write, so lines from several threads do not interleave.
#include <string_view>

namespace vantik {

// VANTIK_DEBUG as it stands now.
bool debug_output_on();

// Writes `text` as it stands; callers end it with '\n'.
void debug_line(std::string_view text);

// printf-style form of debug_line; texts longer than 1023 bytes are cut.
void debug_linef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vantik
