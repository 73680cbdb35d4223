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

// Length of the C0 or C1 control character or DEL at `text[i]`, 0 when there is none.
std::size_t control_length(std::string_view text, std::size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
        return 1;
    }
    if (byte == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        return next >= 0x80 && next < 0xA0 ? 2 : 0;
    }
    return 0;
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
        } else if (control_length(utf8, i) == 2) {
            // U+0080-U+009F: the C1 controls, which some terminals obey.
            append_hex(out, byte);
            append_hex(out, static_cast<unsigned char>(utf8[i + 1]));
            i += 2;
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
