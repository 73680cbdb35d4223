#include "core/text/printable.h"

#include "core/text/utf8.h"

namespace vantik {

namespace {

void append_hex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
}

// True when the three bytes at `text[i]` encode one of the invisible direction controls
// U+200E, U+200F, U+202A-U+202E or U+2066-U+2069, which reorder what a terminal shows.
bool direction_control3(std::string_view text, std::size_t i) {
    if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) {
        return false;
    }
    const auto second = static_cast<unsigned char>(text[i + 1]);
    const auto third = static_cast<unsigned char>(text[i + 2]);
    if (second == 0x80) {
        return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
    }
    return second == 0x81 && third >= 0xA6 && third <= 0xA9;
}

// Length of the control character at `text[i]`, 0 when there is none: a C0 or C1 control,
// DEL, or a direction control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069).
std::size_t control_length(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
        return 1;
    }
    if (i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if ((byte == 0xC2 && next >= 0x80 && next < 0xA0) || (byte == 0xD8 && next == 0x9C)) {
            return 2;
        }
    }
    return direction_control3(text, i) ? 3 : 0;
}

}  // namespace

std::string escape_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            append_hex(out, byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string escape_controls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte == '\\') {
            out += "\\\\";
            ++i;
        } else if (byte < 0x20 || byte == 0x7F) {
            append_hex(out, byte);
            ++i;
        } else if (byte < 0x80) {
            out += utf8[i];
            ++i;
        } else if (const std::size_t length = utf8_sequence_length(utf8, i); length == 0) {
            append_hex(out, byte);
            ++i;
        } else if (const std::size_t control = control_length(utf8, i); control != 0) {
            // The C1 controls, which some terminals obey, and the direction controls,
            // which make a text read differently from what it holds.
            for (std::size_t k = 0; k < control; ++k) {
                append_hex(out, static_cast<unsigned char>(utf8[i + k]));
            }
            i += control;
        } else {
            out.append(utf8, i, length);
            i += length;
        }
    }
    return out;
}

std::string blank_controls(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool pending_blank = false;
    std::size_t i = 0;
    while (i < utf8.size()) {
        if (const std::size_t length = control_length(utf8, i); length != 0) {
            pending_blank = !out.empty();
            i += length;
            continue;
        }
        if (pending_blank) {
            out += ' ';
            pending_blank = false;
        }
        out += utf8[i];
        ++i;
    }
    return out;
}

}  // namespace vantik
