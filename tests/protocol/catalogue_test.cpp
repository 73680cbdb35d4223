/*
 * Checks the protocol catalogue's fixed message layouts: the four-letter class and kind codes, the
 * builders that lay integers and names out in little-endian records, and the parsers that read
 * those records back. The tests are mostly tables of cases, so one layout rule (exact length,
 * clamping, cut names, record counts) is checked the same way for every message that shares it.
 * Builder output is fed straight to the parsers, so a change to only one side of a layout shows up
 * as a failed round trip.
 */
#include "core/protocol/catalogue.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace vantik {
namespace {

// Each constant must print as its four wire letters, with a trailing blank where the name has only
// three.
TEST(CatalogueCodes, EveryCodeSpellsItsWireLetters) {
    struct Code {
        FourCC code;
        const char* text;
    };
    const Code codes[] = {
        {kClassConn, "Conn"}, {kClassAuth, "Auth"}, {kClassAux, "Aux "}, {kClassARxS, "ARxS"},
        {kClassATxS, "ATxS"}, {kClassVidS, "VidS"}, {kKindPrev, "Prev"}, {kKindMedv, "Medv"},
        {kKindZOn, "ZOn "},   {kKindZOff, "ZOff"},  {kKindAuRq, "AuRq"}, {kKindChal, "Chal"},
        {kKindResp, "Resp"},  {kKindGran, "Gran"},  {kKindDeny, "Deny"}, {kKindKpAl, "KpAl"},
        {kKindCpu, "CPU "},   {kKindMsg, "Msg "},   {kKindErr, "Err "},  {kKindDsRq, "DsRq"},
        {kKindDevs, "Devs"},  {kKindOpen, "Open"},  {kKindBgin, "Bgin"}, {kKindData, "Data"},
        {kKindClos, "Clos"},  {kKindEnd, "End "},   {kKindRqLs, "RqLs"}, {kKindList, "List"},
        {kKindConn, "Conn"},  {kKindGetF, "GetF"},  {kKindFmt, "Fmt "},  {kKindSetQ, "SetQ"},
        {kKindStrt, "Strt"},  {kKindFram, "Fram"},  {kKindStop, "Stop"}, {kKindDisc, "Disc"},
    };
    for (const Code& c : codes) {
        EXPECT_EQ(fourcc_text(c.code), c.text);
    }
    EXPECT_EQ(kClassAux, 0x41757820u);  // 'A' in the top byte, the blank in the lowest
}

// Every fixed-size parser refuses a payload one byte short or long.
TEST(CatalogueParsers, WrongLengthIsNotThisMessage) {
    struct Layout {
        const char* name;
        std::size_t size;
        bool (*accepts)(const Bytes&);
    };
    // Each parser sits behind a captureless lambda so that it converts to the plain function
    // pointer in Layout; size is the one length that parser accepts.
    const Layout layouts[] = {
        {"challenge", 8, [](const Bytes& p) { return parse_challenge(p).has_value(); }},
        {"response", 16, [](const Bytes& p) { return parse_response(p).has_value(); }},
        {"processor load", 4, [](const Bytes& p) { return parse_processor_load(p).has_value(); }},
        {"stream request", 12, [](const Bytes& p) { return parse_stream_request(p).has_value(); }},
        {"stream start", 12, [](const Bytes& p) { return parse_stream_start(p).has_value(); }},
        {"video device list", 640,
         [](const Bytes& p) { return parse_video_device_list(p).has_value(); }},
        {"device index", 4, [](const Bytes& p) { return parse_device_index(p).has_value(); }},
        {"quality", 4, [](const Bytes& p) { return parse_quality(p).has_value(); }},
        {"video format", 20, [](const Bytes& p) { return parse_video_format(p).has_value(); }},
    };
    for (const Layout& l : layouts) {
        // A zero-filled payload of the exact length must parse, so the length alone decides
        // acceptance here; one byte less, one more, or none at all must each be refused.
        EXPECT_TRUE(l.accepts(Bytes(l.size))) << l.name;
        EXPECT_FALSE(l.accepts(Bytes(l.size - 1))) << l.name;
        EXPECT_FALSE(l.accepts(Bytes(l.size + 1))) << l.name;
        EXPECT_FALSE(l.accepts(Bytes())) << l.name;
    }
    // The lengths the protocol names as ignored.
    EXPECT_FALSE(parse_processor_load(Bytes(8)));
    EXPECT_FALSE(parse_video_format(Bytes(24)));
}

TEST(CatalogueLayouts, IntegersAreLittleEndianAtTheirOffsets) {
    // Worked example: 0x11223344 goes out as 44 33 22 11, lowest byte first.
    EXPECT_EQ(build_processor_load(0x11223344), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(build_device_index(9), (Bytes{9, 0, 0, 0}));
    // Three 32-bit fields in order: -1 becomes FF FF FF FF, 44100 (0xAC44) becomes 44 AC 00 00,
    // and 2 becomes 02 00 00 00.
    EXPECT_EQ(build_stream_request({-1, 44100, 2}),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0xAC, 0, 0, 2, 0, 0, 0}));
    // "Y8" padded with blanks travels in reading order.
    VideoFormat format{1, 0x20203859, 24, 640, 480};
    // Five 32-bit fields make 20 bytes; 640 (0x280) becomes 80 02 00 00 and 480 (0x1E0) becomes E0
    // 01 00 00.
    EXPECT_EQ(build_video_format(format),
              (Bytes{1, 0, 0, 0, 'Y', '8', ' ', ' ', 24, 0, 0, 0, 0x80, 2, 0, 0, 0xE0, 1, 0, 0}));
}

TEST(CatalogueLayouts, BuildersAndParsersAreInverse) {
    Challenge challenge{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(parse_challenge(build_challenge(challenge)), challenge);
    AuthResponse response{};
    response[0] = 0xAB;
    response[15] = 0xCD;
    EXPECT_EQ(parse_response(build_response(response)), response);
    EXPECT_EQ(parse_processor_load(build_processor_load(73)), 73);
    StreamParams params{3, 22050, 1};
    EXPECT_EQ(parse_stream_request(build_stream_request(params)), params);
    EXPECT_EQ(parse_stream_start(build_stream_start(params)), params);
    EXPECT_EQ(parse_device_index(build_device_index(7)), 7);
    VideoFormat format{0, 4, 0, 320, 240};
    EXPECT_EQ(parse_video_format(build_video_format(format)), format);
    // Extreme values in every signed and unsigned field show that no sign or width is lost between
    // building and parsing.
    VideoFormat negative{1, 0xFFFFFFFFu, -1, INT_MIN, INT_MAX};
    EXPECT_EQ(parse_video_format(build_video_format(negative)), negative);
}

TEST(CatalogueQuality, ClampedToPercentOnBothSides) {
    struct Case {
        std::int32_t given;
        std::int32_t sent;
    };
    // Values outside 0..100 go to the nearer end: -5 and INT_MIN give 0, while 101 and INT_MAX
    // give 100.
    const Case cases[] = {{-5, 0},    {0, 0},       {50, 50},      {100, 100},
                          {101, 100}, {INT_MIN, 0}, {INT_MAX, 100}};
    for (const Case& c : cases) {
        EXPECT_EQ(parse_quality(build_quality(c.given)), c.sent) << c.given;
        // build_device_index skips the quality builder's clamp, so this checks that the parser
        // also clamps by itself.
        Bytes raw = build_device_index(c.given);  // the same layout, unclamped
        EXPECT_EQ(parse_quality(raw), c.sent) << c.given;
    }
}

TEST(CatalogueText, KeepsAtMost1023BytesAndStopsAtZero) {
    struct Case {
        const char* name;
        Bytes payload;
        std::string text;
    };
    // Twenty 'a' bytes with a zero at index 10; parse_text must stop there and return ten letters.
    Bytes with_zero(20, 'a');
    with_zero[10] = 0;
    // A payload longer than 1023 bytes is cut to 1023, and an empty payload or a leading zero both
    // give the empty string.
    const Case cases[] = {
        {"empty", {}, ""},
        {"plain", build_text("Hello"), "Hello"},
        {"long", Bytes(1500, 'x'), std::string(1023, 'x')},
        {"exactly1023", Bytes(1023, 'y'), std::string(1023, 'y')},
        {"zeroAt10", with_zero, std::string(10, 'a')},
        {"zeroFirst", Bytes{0, 'a'}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_text(c.payload), c.text) << c.name;
    }
    EXPECT_EQ(build_text("Hi"), (Bytes{'H', 'i'}));  // no terminator on the wire
}

TEST(CatalogueDevices, ListsHoldAsManyRecordsAsFit) {
    struct Case {
        const char* name;
        std::size_t record;
        std::vector<std::string> (*parse)(ByteView);
        Bytes (*build)(std::span<const std::string>);
    };
    // Input and output lists share one test through function pointers; only the record size
    // differs between them.
    const Case cases[] = {
        {"input", kInputDeviceRecordSize, parse_input_device_list, build_input_device_list},
        {"output", kOutputDeviceRecordSize, parse_output_device_list, build_output_device_list},
    };
    const std::vector<std::string> names = {"Mic", "Line in", ""};
    for (const Case& c : cases) {
        Bytes payload = c.build(names);
        // Three names, the empty one included, give three records: 48 bytes each for input and 52
        // for output.
        ASSERT_EQ(payload.size(), 3 * c.record) << c.name;  // 144 and 156 bytes
        EXPECT_EQ(payload[c.record + 8], 'L') << c.name;    // name at offset 8 of record 1
        EXPECT_EQ(c.parse(payload), names) << c.name;

        // A tail shorter than one record is ignored, so record−1 extra bytes still parse to the
        // same three names.
        Bytes leftover = payload;
        leftover.resize(payload.size() + c.record - 1);
        EXPECT_EQ(c.parse(leftover), names) << c.name << " with leftover bytes";
        // Less than one whole record gives an empty list, not a failure.
        payload.resize(c.record - 1);
        EXPECT_TRUE(c.parse(payload).empty()) << c.name << " short of one record";
    }
}

TEST(CatalogueDevices, NamesAreCutToTheirFieldAndReadWithoutTerminator) {
    // A 40-letter name is cut to 31 letters so that the zero terminator fits at offset 8+31 of the
    // record.
    std::string long_name(40, 'n');
    Bytes payload = build_input_device_list(std::vector<std::string>{long_name});
    EXPECT_EQ(parse_input_device_list(payload), std::vector<std::string>{std::string(31, 'n')});
    EXPECT_EQ(payload[8 + 31], 0);

    // A peer that fills the whole 32-byte field: the name stops at the field's end.
    Bytes full(kOutputDeviceRecordSize, 'z');
    EXPECT_EQ(parse_output_device_list(full), std::vector<std::string>{std::string(32, 'z')});
}

TEST(CatalogueVideoDevices, TenEntriesOf64Bytes) {
    std::vector<std::string> names = {"Camera", "", "Capture card", std::string(70, 'w')};
    Bytes payload = build_video_device_list(names);
    ASSERT_EQ(payload.size(), 640u);
    // Entry 2 starts at 2 × 64 = 128, so the 'C' of "Capture card" sits there.
    EXPECT_EQ(payload[128], 'C');
    std::optional<VideoDeviceList> list = parse_video_device_list(payload);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0], "Camera");
    EXPECT_EQ((*list)[1], "");
    EXPECT_EQ((*list)[2], "Capture card");
    // A 70-letter name is cut to 63, leaving room for a terminator in its 64-byte entry.
    EXPECT_EQ((*list)[3], std::string(63, 'w'));
    for (std::size_t i = 4; i < kVideoDeviceCount; ++i) {
        EXPECT_EQ((*list)[i], "");
    }
    // Names past the tenth are dropped, and the payload stays at ten entries.
    std::vector<std::string> eleven(11, "dev");
    EXPECT_EQ(build_video_device_list(eleven).size(), 640u);
    // One byte short of ten whole entries and the whole list is refused.
    EXPECT_FALSE(parse_video_device_list(Bytes(639)));
}

}  // namespace
}  // namespace vantik
