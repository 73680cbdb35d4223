#include "core/text/printable.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vantik {
namespace {

struct Case {
    std::string input;
    std::string bytes;     // escape_bytes
    std::string controls;  // escape_controls
};

TEST(Printable, EscapesWhatCouldMoveATerminalOrSplitALine) {
    const Case cases[] = {
        {"plain text 123", "plain text 123", "plain text 123"},
        {"a\nb\rc", "a\\x0Ab\\x0Dc", "a\\x0Ab\\x0Dc"},
        {"\x1b]0;owned\x07", "\\x1B]0;owned\\x07", "\\x1B]0;owned\\x07"},
        {std::string("nul\0end", 7), "nul\\x00end", "nul\\x00end"},
        {"del\x7f", "del\\x7F", "del\\x7F"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        // Latin letters in UTF-8 stay readable text, raw bytes get escaped.
        {"p\xC3\xA4ss", "p\\xC3\\xA4ss", "p\xC3\xA4ss"},
        {"\xE2\x82\xAC", "\\xE2\\x82\\xAC", "\xE2\x82\xAC"},
        // C1 control U+009B (a one-character CSI), as UTF-8.
        {"x\xC2\x9B"
         "2J",
         "x\\xC2\\x9B2J", "x\\xC2\\x9B2J"},
        // Direction controls, which make a text read otherwise than it is: U+202E (right
        // to left override), U+2066 (isolate), U+061C (Arabic letter mark), U+200F; the
        // characters beside them (U+202F, U+2065, U+061B) stay.
        {"a\xE2\x80\xAE"
         "cod.exe",
         "a\\xE2\\x80\\xAEcod.exe", "a\\xE2\\x80\\xAEcod.exe"},
        {"\xE2\x81\xA6x\xD8\x9Cy\xE2\x80\x8F", "\\xE2\\x81\\xA6x\\xD8\\x9Cy\\xE2\\x80\\x8F",
         "\\xE2\\x81\\xA6x\\xD8\\x9Cy\\xE2\\x80\\x8F"},
        {"\xE2\x80\xAF\xE2\x81\xA5\xD8\x9B", "\\xE2\\x80\\xAF\\xE2\\x81\\xA5\\xD8\\x9B",
         "\xE2\x80\xAF\xE2\x81\xA5\xD8\x9B"},
        // Not UTF-8: a Windows-1252 byte, a cut sequence, an overlong form, a surrogate.
        {"p\xE4ss", "p\\xE4ss", "p\\xE4ss"},
        {"cut\xE2\x82", "cut\\xE2\\x82", "cut\\xE2\\x82"},
        {"\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_bytes(c.input), c.bytes) << c.bytes;
        EXPECT_EQ(escape_controls(c.input), c.controls) << c.bytes;
    }
}

TEST(Printable, ControlsBecomeBlanksInsideAndGoAtTheEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"Office north", "Office north"},
        {"Office\r\nnorth", "Office north"},
        {"Office\nnorth", "Office north"},
        {"tab\there", "tab here"},
        {"secret\n", "secret"},
        {"\r\n\tname\r", "name"},
        {"a\x01\x7F\x1B"
         "b",
         "a b"},
        {"C1\xC2\x85next", "C1 next"},  // U+0085, next line
        {"\xE2\x80\xAE"
         "evil\xE2\x81\xA9",
         "evil"},  // direction controls
        {"  blanks stay  ", "  blanks stay  "},
        {"B\xC3\xBCro \xE2\x82\xAC", "B\xC3\xBCro \xE2\x82\xAC"},
        {"raw\xFC byte", "raw\xFC byte"},
        {"\n\r", ""},
    };
    for (const auto& [input, kept] : cases) {
        EXPECT_EQ(blank_controls(input), kept) << escape_bytes(input);
    }
}

TEST(Printable, EveryByteValueGivesPrintableAsciiFromEscapeBytes) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    for (const char c : escape_bytes(all)) {
        EXPECT_GE(static_cast<unsigned char>(c), 0x20);
        EXPECT_LE(static_cast<unsigned char>(c), 0x7E);
    }
}

}  // namespace
}  // namespace vantik
