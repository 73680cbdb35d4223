#include "core/phonebook/csv.h"

#include <cstring>
#include <memory>

namespace vantik {

namespace {

bool is_separator(const CsvStream& stream, char c) {
    return stream.separators.find(c) != std::string_view::npos;
}

// True when `text`, first on a line, would make the line a comment.
bool starts_comment(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    return first != std::string_view::npos && text[first] == '#';
}

// End of the field starting at `start`: the first separator, outside double quotes when the
// field begins with one.
std::size_t field_end(const CsvStream& stream, std::string_view line, std::size_t start) {
    std::size_t i = start;
    if (i < line.size() && line[i] == '"') {
        bool quoted = false;
        while (i < line.size()) {
            if (line[i] == '"') {
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    i += 2;
                    continue;
                }
                quoted = !quoted;
            } else if (!quoted && is_separator(stream, line[i])) {
                break;
            }
            ++i;
        }
        return i;
    }
    while (i < line.size() && !is_separator(stream, line[i])) {
        ++i;
    }
    return i;
}

}  // namespace

std::string csv_quote_field(const CsvStream& stream, std::string_view text) {
    bool needs_quotes = false;
    for (char c : text) {
        if (c == '"' || is_separator(stream, c)) {
            needs_quotes = true;
            break;
        }
    }
    if (!needs_quotes) {
        return std::string(text);
    }
    // A text of double quotes alone is written with each one doubled and no enclosing pair:
    // the reader turns every two double quotes in a row into one, so an enclosing pair would
    // merge with them and read back as one double quote too many. Such a field holds no
    // separator and needs no enclosing pair.
    const bool only_quotes = text.find_first_not_of('"') == std::string_view::npos;
    std::string quoted = only_quotes ? "" : "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    if (!only_quotes) {
        quoted += '"';
    }
    return quoted;
}

std::string csv_unquote_field(std::string_view text) {
    std::string value;
    value.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            value += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            ++i;
        }
    }
    return value;
}

bool csv_write_record(CsvStream& stream, std::span<const std::string> fields) {
    if (stream.mode != CsvMode::write || stream.file == nullptr) {
        return false;
    }
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::string field = csv_quote_field(stream, fields[i]);
        if (i == 0 && starts_comment(field)) {
            field = "\"" + field + "\"";
        }
        if (i > 0) {
            line += stream.separators.front();
        }
        line += field;
    }
    line += '\n';
    // The reader must see the line whole: it holds at most line_buffer_size - 1 characters,
    // and a CRLF line end adds one.
    if (line.size() + 1 > stream.line_buffer_size - 1) {
        return false;
    }
    return std::fwrite(line.data(), 1, line.size(), stream.file) == line.size();
}

bool csv_read_record(CsvStream& stream, std::vector<std::string>& fields) {
    fields.clear();
    if (stream.mode != CsvMode::read || stream.file == nullptr || stream.line_buffer_size < 2) {
        return false;
    }
    auto buffer = std::make_unique<char[]>(stream.line_buffer_size);
    if (std::fgets(buffer.get(), static_cast<int>(stream.line_buffer_size), stream.file) ==
        nullptr) {
        return false;
    }
    std::string_view line(buffer.get(), std::strlen(buffer.get()));
    if (starts_comment(line)) {
        return true;
    }
    // Only the line end goes; a carriage return inside the line stays in its field.
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = field_end(stream, line, start);
        if (fields.size() < stream.field_limit) {
            fields.push_back(csv_unquote_field(line.substr(start, end - start)));
        }
        if (end >= line.size()) {
            return true;
        }
        start = end + 1;
    }
}

}  // namespace vantik
