#pragma once
// The phonebook's CSV file: one contact a line, 11 fields.
//
// Writing separates fields with ";" and wraps a field in double quotes (doubling its own
// double quotes) when it holds a separator character (";", ":", "," or tab) or a double
// quote; everything else is written as it is. A field of double quotes alone is written
// doubled without the enclosing pair, which would otherwise read back as one more. Reading
// accepts any of the four separators, line ends LF or CRLF, keeps blanks and every other
// character (a carriage return inside a line included), and treats a line whose first
// character other than blanks and tabs is "#" as a comment.
//
// Lines are read and written through 1024-byte buffers (at most 1023 characters a line), so
// the longest contact line always fits and reads back as written: each of the three texts
// fits 63 bytes in its code page, so its UTF-8 form quoted takes at most 254 (4 bytes for
// each code page byte at worst, a doubled double quote 2, the enclosing pair 2); with seven
// numbers of at most 11, "yes", ten separators and CRLF that makes 854 characters. A longer
// line is read in 1023-character pieces, each handled as a line of its own; the writer
// refuses a record that does not fit.
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantik {

enum class CsvMode { read, write };

inline constexpr std::size_t kCsvFieldLimit = 11;
inline constexpr std::size_t kCsvLineBufferSize = 1024;
inline constexpr std::string_view kCsvSeparators = ";:,\t";

// One open CSV file; the file belongs to the caller.
struct CsvStream {
    CsvMode mode = CsvMode::read;
    std::size_t field_limit = kCsvFieldLimit;  // reading only
    std::size_t line_buffer_size = kCsvLineBufferSize;
    std::string_view separators = kCsvSeparators;  // only the first is written
    std::FILE* file = nullptr;
};

// The field as it is written: quoted when it holds a separator or a double quote (see above
// for a field of double quotes alone).
std::string csv_quote_field(const CsvStream& stream, std::string_view text);

// The value of a field as read: "" gives ", any other double quote is dropped.
std::string csv_unquote_field(std::string_view text);

// Writes one line of `fields` separated by ";" and ended by a line feed. A first field that
// would start a comment line ("#" after blanks) is quoted so it reads back as data. Writes
// nothing and returns false when the line would not fit in the line buffer or the write
// fails.
bool csv_write_record(CsvStream& stream, std::span<const std::string> fields);

// Reads one line (or one piece of a longer line) into `fields`, at most the stream's field
// limit of them; further fields are dropped. A comment line gives no fields. Returns false
// at the end of the file or for a stream not opened for reading.
bool csv_read_record(CsvStream& stream, std::vector<std::string>& fields);

}  // namespace vantik
