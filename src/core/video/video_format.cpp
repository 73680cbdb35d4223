/*
 * Turns the texts of a video settings window into the values of a start request. The lists fill
 * its choice boxes. Format names map to numeric codes: a BI_ constant by its index, other names as
 * up to four characters packed into a code. The number readers follow atoi and "%x" but never
 * overflow. Each text is first cut to the 31 characters the window reads, and video_start_request
 * combines the parsers, returning an error text for a format or resolution it cannot read.
 */
#include "core/video/video_format.h"

#include <array>
#include <limits>

namespace vantik {

namespace {

// The position of each name is its code: BI_RGB is 0, BI_PNG is 5.
constexpr std::array<const char*, 6> kConstantNames = {"BI_RGB",       "BI_RLE8", "BI_RLE4",
                                                       "BI_BITFIELDS", "BI_JPEG", "BI_PNG"};

// The window reads its edit fields with a limit of 31 characters.
constexpr std::size_t kFieldLimit = 31;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    char l = lower(c);
    if (l >= 'a' && l <= 'f') {
        return l - 'a' + 10;
    }
    return -1;
}

// Steps over leading blanks and an optional sign, as the number readers below all start;
// returns where the digits begin.
std::size_t skip_blanks_and_sign(std::string_view text, bool& negative) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return i;
}

// Reads a hexadecimal number the way "%x" does: leading blanks, an optional sign, an
// optional "0x", then hex digits. The low 32 bits are kept. nullopt without digits.
std::optional<std::uint32_t> scan_hex(std::string_view text) {
    bool negative = false;
    std::size_t i = skip_blanks_and_sign(text, negative);
    if (i + 2 < text.size() && text[i] == '0' && lower(text[i + 1]) == 'x' &&
        hex_value(text[i + 2]) >= 0) {
        i += 2;
    }
    std::uint32_t value = 0;
    bool any = false;
    while (i < text.size() && hex_value(text[i]) >= 0) {
        value = (value << 4) | static_cast<std::uint32_t>(hex_value(text[i]));
        any = true;
        ++i;
    }
    if (!any) {
        return std::nullopt;
    }
    // A minus sign applies modulo 2^32, as with "%x": "-1" gives 0xFFFFFFFF.
    return negative ? 0u - value : value;
}

// atoi with saturation instead of undefined behaviour on overflow.
std::int32_t read_leading_integer(std::string_view text) {
    bool negative = false;
    std::size_t i = skip_blanks_and_sign(text, negative);
    std::int64_t value = 0;
    // Capping at 2^31 lets "-2147483648" reach INT32_MIN, while a positive overflow such as
    // "99999999999" ends as INT32_MAX.
    const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    while (i < text.size() && is_digit(text[i])) {
        value = value * 10 + (text[i] - '0');
        if (value > limit) {
            value = limit;
        }
        ++i;
    }
    if (negative) {
        value = -value;
    }
    if (value > std::numeric_limits<std::int32_t>::max()) {
        value = std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(value);
}

std::string_view field(std::string_view text) {
    return text.substr(0, kFieldLimit);
}

}  // namespace

const std::vector<std::string>& video_format_list() {
    static const std::vector<std::string> list = {"BI_RGB", "YUY2", "UYVY", "NV12",
                                                  "YV12",   "I420", "Y8",   "MJPG"};
    return list;
}

const std::vector<std::string>& video_bpp_list() {
    static const std::vector<std::string> list = {"0", "8", "16", "24", "32"};
    return list;
}

const std::vector<std::string>& video_resolution_list() {
    static const std::vector<std::string> list = {"160x120", "320x240", "640x480", "1024x768"};
    return list;
}

const std::vector<std::string>& video_quality_list() {
    static const std::vector<std::string> list = {"95", "75", "60", "45", "30", "15", "5"};
    return list;
}

std::string format_code_to_text(VideoFormatCode code) {
    if (code < kConstantNames.size()) {
        return kConstantNames[code];
    }
    std::string chars;
    // Lowest byte first: a code whose four bytes are all printable reads back as those characters,
    // so the bytes 'Y', 'U', 'Y', '2' from the lowest up give "YUY2"; a byte below 0x20 or above
    // 0x7F sends the code to hex instead.
    for (int shift = 0; shift < 32; shift += 8) {
        auto byte = static_cast<unsigned char>((code >> shift) & 0xFF);
        if (byte < 0x20 || byte > 0x7F) {
            chars.clear();
            break;
        }
        chars.push_back(static_cast<char>(byte));
    }
    if (!chars.empty()) {
        return chars;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string digits;
    VideoFormatCode rest = code;
    do {
        // Digits are prepended from the lowest nibble, so 0x1F0 prints as "0x1f0" without leading
        // zeros.
        digits.insert(digits.begin(), kHex[rest & 0xF]);
        rest >>= 4;
    } while (rest != 0);
    return "0x" + digits;
}

VideoFormatCode format_text_to_code(std::string_view text) {
    for (std::size_t i = 0; i < kConstantNames.size(); ++i) {
        if (equals_ignoring_case(text, kConstantNames[i])) {
            return static_cast<VideoFormatCode>(i);
        }
    }
    // Short text is packed lowest byte first and padded with blanks: "Y8" becomes 'Y', '8', ' ', '
    // ', the same order format_code_to_text reads back.
    if (text.size() <= 4) {
        VideoFormatCode code = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0x20u;
            code |= static_cast<VideoFormatCode>(byte) << (8 * i);
        }
        return code;
    }
    // Longer text counts only as "0x" followed by hex digits; anything else, or no digits, gives
    // kNoVideoFormat.
    if (text[0] == '0' && lower(text[1]) == 'x') {
        return scan_hex(text.substr(2)).value_or(kNoVideoFormat);
    }
    return kNoVideoFormat;
}

std::optional<Resolution> parse_resolution(std::string_view text) {
    // The width is read from the start of the text and the height after the first 'x', or the
    // first 'X' when there is no 'x'. Each number stops at its first non-digit, so "640x480" gives
    // 640 by 480 and "x480" gives 0 by 480.
    std::size_t separator = text.find('x');
    if (separator == std::string_view::npos) {
        separator = text.find('X');
    }
    if (separator == std::string_view::npos) {
        return std::nullopt;
    }
    return Resolution{read_leading_integer(text), read_leading_integer(text.substr(separator + 1))};
}

// Stricter than read_leading_integer: blanks may surround the number but nothing else may. "75 "
// gives 75, while "75%", an empty text or a value outside int32 give nullopt.
std::optional<std::int32_t> parse_field_integer(std::string_view text) {
    bool negative = false;
    std::size_t i = skip_blanks_and_sign(text, negative);
    std::int64_t value = 0;
    bool any = false;
    while (i < text.size() && is_digit(text[i])) {
        value = value * 10 + (text[i] - '0');
        // Stopping at 2^31 keeps value from overflowing and still lets "-2147483648" through; a
        // positive 2^31 is refused once the sign is known.
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
            return std::nullopt;
        }
        any = true;
        ++i;
    }
    while (i < text.size() && is_blank(text[i])) {
        ++i;
    }
    if (!any || i != text.size()) {
        return std::nullopt;
    }
    if (negative) {
        value = -value;
    }
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

std::int32_t clamp_quality(std::int32_t quality) {
    if (quality < 0) {
        return 0;
    }
    if (quality > 100) {
        return 100;
    }
    return quality;
}

std::optional<std::int32_t> quality_to_send_on_edit(std::string_view text) {
    // A typed "150" is sent as 100 and "-5" as 0; text that is not a whole number sends nothing.
    std::optional<std::int32_t> value = parse_field_integer(field(text));
    if (!value) {
        return std::nullopt;
    }
    return clamp_quality(*value);
}

std::optional<std::int32_t> quality_to_send_on_select(int index) {
    const auto& list = video_quality_list();
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        return std::nullopt;
    }
    // Reading the number from the list makes the sent value equal to what the box shows: index 1
    // sends 75.
    return parse_field_integer(list[static_cast<std::size_t>(index)]);
}

std::int32_t quality_to_store(std::string_view text) {
    // Text that is not a whole number is stored as 0.
    return parse_field_integer(field(text)).value_or(0);
}

std::variant<VideoStartRequest, std::string> video_start_request(std::string_view format_text,
                                                                 std::string_view bpp_text,
                                                                 std::string_view resolution_text,
                                                                 std::string_view quality_text,
                                                                 bool no_internal_decoder) {
    VideoFormatCode code = format_text_to_code(field(format_text));
    if (code == kNoVideoFormat) {
        return std::string("Invalid format");
    }
    std::optional<Resolution> resolution = parse_resolution(field(resolution_text));
    if (!resolution) {
        return std::string("Invalid resolution");
    }
    VideoStartRequest request;
    // Quality and bits per pixel fall back to 0 when unreadable; only the format and the
    // resolution can reject the request.
    request.quality = clamp_quality(parse_field_integer(field(quality_text)).value_or(0));
    request.format.no_internal_decoder = no_internal_decoder ? 1 : 0;
    request.format.format_code = code;
    request.format.bits_per_pixel = parse_field_integer(field(bpp_text)).value_or(0);
    request.format.width = resolution->width;
    request.format.height = resolution->height;
    return request;
}

}  // namespace vantik
