/*
 * Tests the text rules behind video capture settings: format codes shown as names, four characters
 * or hex, and parsed back; resolution and integer fields; quality values sent on editing,
 * selection or storing; the fixed combo lists; and video_start_request, which checks the field
 * texts and builds the request. Each test walks a table of cases and prints the input on a
 * failure.
 */
#include "core/video/video_format.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vantik {
namespace {

struct CodeToText {
    VideoFormatCode code;
    std::string text;
};

// Codes 0 to 5 have BI_ names. Other codes show as four characters, lowest byte first, when every
// byte lies in 0x20 to 0x7F, so 0x47504A4D gives "MJPG". Otherwise they show as lower-case hex
// without leading zeros.
TEST(FormatCodeToText, NamesCharactersAndHex) {
    const CodeToText cases[] = {
        {0, "BI_RGB"},
        {1, "BI_RLE8"},
        {2, "BI_RLE4"},
        {3, "BI_BITFIELDS"},
        {4, "BI_JPEG"},
        {5, "BI_PNG"},
        {0x47504A4D, "MJPG"},
        {0x20203859, "Y8  "},        // trailing blanks kept
        {0x7F414141, "AAA\x7F"},     // 0x7F still counts as a character
        {6, "0x6"},                  // below 0x20: hex, no leading zeros
        {0x1F414141, "0x1f414141"},  // one byte out of range
        {0x80414141, "0x80414141"},  // a negative code shows eight digits
        {0xFFFFFFFF, "0xffffffff"},
    };
    for (const auto& c : cases) {
        // std::hex prints the failing code in hex.
        EXPECT_EQ(format_code_to_text(c.code), c.text) << std::hex << c.code;
    }
}

struct TextToCode {
    std::string text;
    VideoFormatCode code;
};

// BI_ names match in any case. Texts of four characters or fewer are packed as characters, padded
// with blanks and keeping their case: "Y8" becomes 0x20203859, and "" becomes four blanks. Longer
// texts need a 0x or 0X prefix, then are read as hex up to the first non-digit, keeping the low 32
// bits. Anything else gives kNoVideoFormat.
TEST(FormatTextToCode, NamesShortTextsHexAndRejects) {
    const TextToCode cases[] = {
        {"BI_JPEG", 4},
        {"bi_jpeg", 4},
        {"Bi_BitFields", 3},
        {"BI_PNG", 5},
        {"MJPG", 0x47504A4D},
        {"mjpg", 0x67706A6D},  // case kept: a different code
        {"Y8", 0x20203859},
        {"y8", 0x20203879},
        {"Y8  ", 0x20203859},  // same as "Y8"
        {"", 0x20202020},
        {"0x1", 0x20317830},  // four characters or fewer are always a code
        {"0x3231564E", 0x3231564E},
        {"0X3231564e", 0x3231564E},
        {"0x3231564E", format_text_to_code("NV12")},
        {"0x0x12", 0x12},             // the number after "0x" may repeat the prefix
        {"0x  1f", 0x1F},             // blanks before the digits
        {"0x1fzz", 0x1F},             // reading stops at the first non-digit
        {"0x123456789", 0x23456789},  // low 32 bits kept
        {"0xzzz", kNoVideoFormat},    // no digits: no format
        {"0x---", kNoVideoFormat},
        {"ABCDE", kNoVideoFormat},  // five letters, no name, no "0x"
        {"BI_RGBX", kNoVideoFormat},
        {"1x0000", kNoVideoFormat},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_text_to_code(c.text), c.code) << '"' << c.text << '"';
    }
}

// Only the code has to survive the round trip; the text that comes back may differ from the listed
// text.
TEST(FormatTextToCode, EveryListedFormatRoundTripsThroughItsText) {
    for (const std::string& text : video_format_list()) {
        VideoFormatCode code = format_text_to_code(text);
        ASSERT_NE(code, kNoVideoFormat) << text;
        std::string back = format_code_to_text(code);
        EXPECT_EQ(format_text_to_code(back), code) << text << " -> " << back;
    }
}

struct ResolutionCase {
    std::string text;
    bool ok;
    std::int32_t width;
    std::int32_t height;
};

// The text splits at the first 'x', or failing that at the first 'X', and each side is read like
// atoi: leading blanks, a sign, then digits up to the first non-digit. No digits gives 0, and
// values saturate at the int32 limits. Without a separator there is no result. In "640X480x" the
// lower-case x is found at the end, so the width reads 640 and the height reads the empty
// remainder as 0.
TEST(ParseResolution, SeparatorAndAtoiRules) {
    const ResolutionCase cases[] = {
        {"640x480", true, 640, 480},
        {"640X480", true, 640, 480},
        {"x", true, 0, 0},
        {"", false, 0, 0},
        {"640*480", false, 0, 0},
        {"640480", false, 0, 0},
        {" 320 x 240", true, 320, 240},
        {"-5x+7", true, -5, 7},
        {"12abcx34def", true, 12, 34},
        {"640X480x", true, 640, 0},  // a lower-case x is looked for first
        {"wide x high", true, 0, 0},
        {"99999999999x1", true, 2147483647, 1},  // saturates instead of overflowing
        {"-99999999999x1", true, -2147483647 - 1, 1},
    };
    for (const auto& c : cases) {
        auto r = parse_resolution(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << '"' << c.text << '"';
        if (r) {
            EXPECT_EQ(r->width, c.width) << c.text;
            EXPECT_EQ(r->height, c.height) << c.text;
        }
    }
}

struct IntegerCase {
    std::string text;
    std::optional<std::int32_t> value;
};

// The whole text, apart from surrounding blanks, must be one signed integer within int32,
// otherwise nullopt.
TEST(ParseFieldInteger, OnlyWholeIntegerTexts) {
    const IntegerCase cases[] = {
        {"15", 15},
        {"  -3 ", -3},
        {"+7", 7},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_field_integer(c.text), c.value) << '"' << c.text << '"';
    }
}

// Editing sends the parsed value clamped to 0 to 100, so 250 gives 100 and -4 gives 0.
TEST(Quality, EditingSendsClampedIntegersOnly) {
    // Typing "1" then "5" sends 1 and 15; letters send nothing; 250 sends 100.
    const IntegerCase cases[] = {
        {"1", 1},           {"15", 15},   {"250", 100}, {"-4", 0}, {"q", std::nullopt},
        {"", std::nullopt}, {"100", 100}, {"0", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quality_to_send_on_edit(c.text), c.value) << '"' << c.text << '"';
    }
}

// Indices 0 to 6 follow video_quality_list; anything else gives nullopt.
TEST(Quality, SelectionSendsTheListedNumber) {
    const int expected[] = {95, 75, 60, 45, 30, 15, 5};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(quality_to_send_on_select(i), expected[i]);
    }
    EXPECT_EQ(quality_to_send_on_select(-1), std::nullopt);
    EXPECT_EQ(quality_to_send_on_select(7), std::nullopt);
}

// Unlike editing, storing keeps the value unclamped and stores 0 for non-integer text.
TEST(Quality, StoredValueIsUnclampedOrZero) {
    EXPECT_EQ(quality_to_store("250"), 250);
    EXPECT_EQ(quality_to_store("-3"), -3);
    EXPECT_EQ(quality_to_store("high"), 0);
}

TEST(Lists, ComboEntriesInOrder) {
    EXPECT_EQ(video_format_list(), (std::vector<std::string>{"BI_RGB", "YUY2", "UYVY", "NV12",
                                                             "YV12", "I420", "Y8", "MJPG"}));
    EXPECT_EQ(video_bpp_list(), (std::vector<std::string>{"0", "8", "16", "24", "32"}));
    EXPECT_EQ(video_resolution_list(),
              (std::vector<std::string>{"160x120", "320x240", "640x480", "1024x768"}));
    EXPECT_EQ(video_quality_list(),
              (std::vector<std::string>{"95", "75", "60", "45", "30", "15", "5"}));
}

// Only quality and the format payload of the request are compared.
struct StartCase {
    std::string format;
    std::string bpp;
    std::string resolution;
    std::string quality;
    bool no_decoder;
    std::string error;  // empty when the request is valid
    VideoStartRequest request;
};

// The format is checked before the resolution, so "ABCDE" with "640*480" reports the format. A
// non-integer bpp such as "lots" becomes 0, and quality is clamped to 0 to 100, with empty text
// giving 0. no_decoder sets the payload's first field to 1. "0xffffffff" parses as hex yet is
// still an invalid format, and "x" is accepted as 0 x 0.
TEST(VideoStartRequest, ValidatesAndBuildsThePayload) {
    const StartCase cases[] = {
        {"MJPG", "24", "640x480", "75", false, "", {75, {0, 0x47504A4D, 24, 640, 480}}},
        {"bi_rgb", "", "320X240", "", true, "", {0, {1, 0, 0, 320, 240}}},
        {"YUY2", "lots", "160x120", "250", false, "", {100, {0, 0x32595559, 0, 160, 120}}},
        {"0x3231564E", "12", "x", "-9", false, "", {0, {0, 0x3231564E, 12, 0, 0}}},
        {"ABCDE", "24", "640x480", "75", false, "Invalid format", {}},
        {"0x-zz", "24", "640x480", "75", false, "Invalid format", {}},
        {"0xffffffff", "24", "640x480", "75", false, "Invalid format", {}},
        {"MJPG", "24", "640*480", "75", false, "Invalid resolution", {}},
        {"MJPG", "24", "", "75", false, "Invalid resolution", {}},
        {"ABCDE", "24", "640*480", "75", false, "Invalid format", {}},
        // The window reads at most 31 characters: the separator beyond them is unseen.
        {"MJPG", "24", std::string(31, '6') + "x480", "75", false, "Invalid resolution", {}},
    };
    for (const auto& c : cases) {
        auto result = video_start_request(c.format, c.bpp, c.resolution, c.quality, c.no_decoder);
        if (!c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.format;
            EXPECT_EQ(std::get<std::string>(result), c.error) << c.format;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<VideoStartRequest>(result))
            << c.format << ": " << std::get<std::string>(result);
        const auto& request = std::get<VideoStartRequest>(result);
        EXPECT_EQ(request.quality, c.request.quality) << c.format;
        EXPECT_EQ(request.format, c.request.format) << c.format;
    }
}

}  // namespace
}  // namespace vantik
