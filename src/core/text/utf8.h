#pragma once
// Where the characters of UTF-8 text start and end, and whether bytes are UTF-8 at all.
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace vantik {

// Length of the UTF-8 character starting at `text[i]` (1 for ASCII), or 0 when the bytes
// there are not one: a stray continuation byte, a cut sequence, an overlong form, a
// surrogate or a value above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// True when the whole of `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// Reads `file` from where it stands to its end and goes back there: true when what it
// read is valid UTF-8. A stream that cannot go back is not read and counts as UTF-8.
bool file_is_utf8(std::FILE* file);

}  // namespace vantik
