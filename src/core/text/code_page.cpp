/*
 * Converts text between UTF-8 and a named code page using iconv. Each call opens its own
 * Converter, so a CodePage holds only the name. to_utf8 replaces every byte it cannot convert and
 * carries on. encode drives the other direction one UTF-8 character at a time, which lets
 * from_utf8 refuse text with a missing character, from_utf8_lossy substitute "?" within a byte
 * limit, cut measure how much UTF-8 fits, and describe_missing name the first missing character.
 * named() accepts a name only when both directions open and printable ASCII survives both
 * unchanged.
 */
#include "core/text/code_page.h"

#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "core/text/printable.h"
#include "core/text/utf8.h"

namespace vantik {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One iconv conversion descriptor, closed with the object.
class Converter {
public:
    Converter(const std::string& to, const std::string& from)
        : cd_(::iconv_open(to.c_str(), from.c_str())) {}
    ~Converter() {
        if (ok()) {
            ::iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // iconv_open reports failure as (iconv_t)-1, and the destructor closes only a descriptor that
    // opened.
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts `in`, appending to `out`. False at a sequence that cannot be converted
    // (invalid or cut): `in` then starts there and the shift state is reset.
    bool convert(std::string_view& in, std::string& out) {
        // Output goes through a 256-byte buffer. E2BIG only means the buffer filled, so its bytes
        // are appended and the loop goes on with the rest of in.
        char buffer[256];
        while (!in.empty()) {
            char* source = const_cast<char*>(in.data());
            std::size_t source_left = in.size();
            char* target = buffer;
            std::size_t target_left = sizeof buffer;
            const std::size_t result = ::iconv(cd_, &source, &source_left, &target, &target_left);
            // errno is saved before the append, which may change it.
            const int error = errno;
            out.append(buffer, static_cast<std::size_t>(target - buffer));
            in = std::string_view(source, source_left);
            // An invalid or cut sequence stops the conversion; the call with null arguments
            // returns the descriptor to its initial state.
            if (result == static_cast<std::size_t>(-1) && error != E2BIG) {
                ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
                return false;
            }
        }
        return true;
    }

    // Appends what ends a shift state, for the few code pages that have one.
    void finish(std::string& out) {
        // Calling iconv with null input and an output buffer writes the bytes that return the
        // output to its initial state.
        char buffer[16];
        char* target = buffer;
        std::size_t target_left = sizeof buffer;
        ::iconv(cd_, nullptr, nullptr, &target, &target_left);
        out.append(buffer, static_cast<std::size_t>(target - buffer));
    }

private:
    iconv_t cd_;
};

struct Encoding {
    std::string bytes;      // the code page form of what was taken
    std::size_t taken = 0;  // bytes of the UTF-8 text taken
    std::optional<std::size_t>
        missing;  // offset of the first character lacking, when it stopped there
};

// Converts `utf8` one character at a time, so a cut never splits one: stops before the
// first character whose bytes would pass `limit`, and with `stop_at_missing` at the first
// character the code page lacks, which otherwise becomes "?".
Encoding encode(const std::string& code_page, std::string_view utf8, std::size_t limit,
                bool stop_at_missing) {
    Converter converter(code_page, "UTF-8");
    Encoding result;
    std::size_t i = 0;
    while (i < utf8.size()) {
        // A length of 0 marks a byte that does not start a valid UTF-8 character; it is skipped
        // one byte at a time.
        std::size_t length = utf8_sequence_length(utf8, i);
        std::string piece;
        bool missing = length == 0;
        if (length == 0) {
            length = 1;
        } else if (!converter.ok()) {
            missing = length != 1;
            piece = utf8.substr(i, 1);
        } else {
            std::string_view character = utf8.substr(i, length);
            missing = !converter.convert(character, piece);
        }
        if (missing) {
            if (stop_at_missing) {
                result.missing = i;
                break;
            }
            piece = "?";
        }
        // bytes never exceeds limit, so the subtraction cannot wrap. With limit 5 and "abcd"
        // already taken, a 2-byte piece stops the loop and taken stays 4.
        if (piece.size() > limit - result.bytes.size()) {
            break;
        }
        result.bytes += piece;
        i += length;
        // taken advances only past characters that were kept, so it always ends on a character
        // boundary.
        result.taken = i;
    }
    if (converter.ok()) {
        converter.finish(result.bytes);
    }
    return result;
}

// At most 63 characters, matching the settings capacity of 64 with its terminator. Only letters,
// digits and "-_.:" are allowed, so no name passed to iconv_open contains "/".
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 63) {
        return false;
    }
    for (const char c : name) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-' && c != '_' && c != '.' && c != ':') {
            return false;
        }
    }
    return true;
}

// The code point of the UTF-8 character `character`, which is valid.
std::uint32_t code_point(std::string_view character) {
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) {
        return lead;
    }
    // The lead byte's bit mask shrinks with the sequence length. For "é" (C3 A9): 0xC3 & 0x1F = 3,
    // and (3 << 6) | 0x29 = 0xE9.
    std::uint32_t value = lead & (0x7F >> character.size());
    for (std::size_t k = 1; k < character.size(); ++k) {
        value = (value << 6) | (static_cast<unsigned char>(character[k]) & 0x3F);
    }
    return value;
}

}  // namespace

CodePage::CodePage() : name_(kDefaultCodePage) {}

std::optional<CodePage> CodePage::named(std::string_view name) {
    if (!valid_name(name)) {
        return std::nullopt;
    }
    CodePage page{std::string(name)};
    // Both directions must open; a name that iconv knows one way only is refused.
    if (!Converter(page.name_, "UTF-8").ok() || !Converter("UTF-8", page.name_).ok()) {
        return std::nullopt;
    }
    std::string ascii;
    // Code pages that map printable ASCII (0x20 to 0x7E) to anything else are refused, so keys,
    // "=" and digits read the same in every accepted code page.
    for (char c = 0x20; c < 0x7F; ++c) {
        ascii += c;
    }
    if (page.from_utf8(ascii) != ascii || page.to_utf8(ascii) != ascii) {
        return std::nullopt;
    }
    return page;
}

std::string CodePage::to_utf8(std::string_view bytes) const {
    Converter converter("UTF-8", name_);
    std::string out;
    if (!converter.ok()) {
        // When the conversion cannot open, ASCII is kept and each other byte becomes one
        // replacement character.
        for (const char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80) {
                out += c;
            } else {
                out += kReplacementCharacter;
            }
        }
        return out;
    }
    // Each failure costs exactly one byte. For example, a cut last character yields one
    // replacement per byte left, and the rest continues converting.
    while (!converter.convert(bytes, out)) {
        out += kReplacementCharacter;
        bytes.remove_prefix(1);
    }
    converter.finish(out);
    return out;
}

std::string CodePage::text_to_utf8(std::string_view bytes) const {
    // Valid UTF-8 is returned unchanged, whatever the code page.
    return is_utf8(bytes) ? std::string(bytes) : to_utf8(bytes);
}

std::optional<std::string> CodePage::from_utf8(std::string_view utf8) const {
    Encoding encoding = encode(name_, utf8, kNoLimit, true);
    if (encoding.missing) {
        return std::nullopt;
    }
    return std::move(encoding.bytes);
}

std::string CodePage::from_utf8_lossy(std::string_view utf8, std::size_t capacity) const {
    if (capacity == 0) {
        return {};
    }
    // The capacity includes a terminator, so at most capacity - 1 bytes of the code page form are
    // returned.
    return encode(name_, utf8, capacity == kNoLimit ? kNoLimit : capacity - 1, false).bytes;
}

std::string CodePage::cut(std::string_view utf8, std::size_t capacity) const {
    if (capacity == 0) {
        return {};
    }
    // Returns the UTF-8 prefix whose code page form fits in capacity - 1 bytes; each missing
    // character counts as one "?" byte.
    return std::string(utf8.substr(0, encode(name_, utf8, capacity - 1, false).taken));
}

std::optional<std::string> CodePage::describe_missing(std::string_view utf8) const {
    const Encoding encoding = encode(name_, utf8, kNoLimit, true);
    if (!encoding.missing) {
        return std::nullopt;
    }
    const std::size_t at = *encoding.missing;
    const std::size_t length = utf8_sequence_length(utf8, at);
    // An invalid byte is reported as escaped bytes, since it has no code point.
    if (length == 0) {
        return escape_bytes(utf8.substr(at, 1)) + " is no UTF-8 character";
    }
    const std::string_view character = utf8.substr(at, length);
    char number[16];
    // "U+%04X" prints at least four hex digits; the 16-byte buffer also holds the six digits of
    // the largest code points.
    std::snprintf(number, sizeof number, "U+%04X", static_cast<unsigned>(code_point(character)));
    return "\"" + escape_controls(character) + "\" (" + number + ") is not in code page " + name_;
}

}  // namespace vantik
