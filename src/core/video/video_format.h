#pragma once
// Capture formats, resolutions and stream quality as the video window's fields show
// them, and the check that turns those field texts into a video Start request.
//
// A VideoFormatCode names a picture format: 0 to 5 are the bitmap compression
// constants BI_RGB ... BI_PNG, any other value is four characters with the first in
// the lowest byte ("MJPG" is 0x47504A4D). kNoVideoFormat (the value -1) never names a
// format. Field texts are bytes as typed; every function here is pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocol/catalogue.h"

namespace vantik {

using VideoFormatCode = std::uint32_t;
inline constexpr VideoFormatCode kNoVideoFormat = 0xFFFFFFFFu;

// The suggestions the four combo boxes list, in the order they are added.
const std::vector<std::string>& video_format_list();      // "BI_RGB", "YUY2", ... "MJPG"
const std::vector<std::string>& video_bpp_list();         // "0", "8", "16", "24", "32"
const std::vector<std::string>& video_resolution_list();  // "160x120" ... "1024x768"
const std::vector<std::string>& video_quality_list();     // "95", "75", ... "5"

// The display text of a code: the six constant names, else the four characters when
// every byte is 0x20..0x7F (trailing blanks kept), else "0x" and lower-case hex.
std::string format_code_to_text(VideoFormatCode code);

// The code a typed text names: one of the six names in any case; else a text of at
// most four characters, blank-padded, case kept ("" gives 0x20202020); else "0x" (either
// case) and a hexadecimal number; else kNoVideoFormat. A longer "0x" text without hex
// digits after it names no format.
VideoFormatCode format_text_to_code(std::string_view text);

// "WxH": the number before the first 'x' (or, when there is none, the first 'X') and
// the number after it, each read like atoi (leading blanks, a sign, digits up to the
// first non-digit, none gives 0; out-of-range values saturate). nullopt without a
// separator.
struct Resolution {
    std::int32_t width = 0;
    std::int32_t height = 0;
};
std::optional<Resolution> parse_resolution(std::string_view text);

// A field read as a signed integer: optional blanks, an optional sign, at least one
// digit, optional trailing blanks and nothing else, within the 32-bit range.
// nullopt for any other text.
std::optional<std::int32_t> parse_field_integer(std::string_view text);

// Quality is sent within 0 ... 100.
std::int32_t clamp_quality(std::int32_t quality);

// Typing in the Quality field: the clamped value to send when the text is an integer,
// nullopt (send nothing) otherwise. "250" gives 100, "abc" nothing.
std::optional<std::int32_t> quality_to_send_on_edit(std::string_view text);

// Picking entry `index` of the quality list: its number, nullopt when nothing is
// selected (index outside the list).
std::optional<std::int32_t> quality_to_send_on_select(int index);

// The value stored in the contact when the window closes: the field as a signed
// integer, unclamped, 0 when it is not an integer.
std::int32_t quality_to_store(std::string_view text);

// What pressing Start sends while stopped: the quality first, then the format.
struct VideoStartRequest {
    std::int32_t quality = 0;  // clamped; 0 when the field holds no integer
    VideoFormat format;        // the Start payload; bits per pixel 0 when not an integer
};

// Validates the window's fields as Start does. Each text is cut to its first 31 bytes
// as the window reads it. Errors are the texts the user sees: "Invalid format" or
// "Invalid resolution"; when both are wrong the format is reported.
std::variant<VideoStartRequest, std::string> video_start_request(std::string_view format_text,
                                                                 std::string_view bpp_text,
                                                                 std::string_view resolution_text,
                                                                 std::string_view quality_text,
                                                                 bool no_internal_decoder);

}  // namespace vantik
