/*
 * Tests CodePage, the conversion between UTF-8 text and a code page's bytes. It covers both
 * directions, lookup by name, the lossy and cut forms used to fit a fixed byte field, the wording
 * for a missing character, and the UTF-8 checks on strings and on open files. Pages come from the
 * page() helper, so a failed lookup is reported and the test goes on.
 */
#include "core/text/code_page.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "core/text/utf8.h"

namespace vantik {
namespace {

// Records a failure that names the page when named() rejects it, then returns a default CodePage
// so the caller keeps running instead of throwing from value().
CodePage page(const char* name) {
    const std::optional<CodePage> found = CodePage::named(name);
    EXPECT_TRUE(found) << name;
    return found.value_or(CodePage());
}

TEST(CodePage, TextsToTheServersBytesAndBack) {
    struct Case {
        const char* code_page;
        std::string utf8;
        std::optional<std::string> bytes;  // nullopt: the code page lacks a character
    };
    const Case cases[] = {
        {"WINDOWS-1252", "secret 123", "secret 123"},
        {"WINDOWS-1252", "pässwörd", "p\xE4ssw\xF6rd"},
        {"WINDOWS-1252", "Caméra «salon» €5",
         "Cam\xE9ra \xABsalon\xBB \x80"
         "5"},
        {"WINDOWS-1252", "hasło", std::nullopt},
        {"WINDOWS-1252", "smile \xF0\x9F\x99\x82", std::nullopt},
        {"WINDOWS-1252", "cut \xC3", std::nullopt},  // not UTF-8
        {"CP1250", "hasło", "has\xB3o"},
        {"CP1251", "пароль", "\xEF\xE0\xF0\xEE\xEB\xFC"},
        {"ISO-8859-15", "€", "\xA4"},
        {"UTF-8", "pässwörd", "pässwörd"},
    };
    // Each row checks that from_utf8 gives the expected bytes or nullopt, that describe_missing
    // has a value exactly when the conversion fails, and, for convertible rows, that to_utf8 gives
    // back the original text.
    for (const Case& c : cases) {
        const CodePage code_page = page(c.code_page);
        EXPECT_EQ(code_page.from_utf8(c.utf8), c.bytes) << c.code_page << " " << c.utf8;
        EXPECT_EQ(code_page.describe_missing(c.utf8).has_value(), !c.bytes) << c.utf8;
        if (c.bytes) {
            EXPECT_EQ(code_page.to_utf8(*c.bytes), c.utf8) << c.code_page << " " << c.utf8;
        }
    }
}

TEST(CodePage, TheDefaultIsWindows1252) {
    const CodePage code_page;
    EXPECT_EQ(code_page.name(), "WINDOWS-1252");
    EXPECT_EQ(code_page.to_utf8("B\xFCro"), "Büro");
}

TEST(CodePage, BytesTheCodePageLeavesUndefinedBecomeReplacementCharacters) {
    // 0x81 and 0x9D are no characters of Windows-1252; in UTF-8 a cut sequence is none.
    EXPECT_EQ(CodePage().to_utf8("a\x81"
                                 "b\x9D"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // In the UTF-8 page a sequence cut at the end becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
    EXPECT_EQ(page("UTF-8").to_utf8("ok\xC3"), "ok\xEF\xBF\xBD");
}

TEST(CodePage, LossyFormReplacesWhatIsMissingAndCutsWholeCharacters) {
    const CodePage cp1252;
    // Each missing character becomes one "?". A lone byte that is not valid UTF-8 is also replaced
    // by one "?".
    EXPECT_EQ(cp1252.from_utf8_lossy("Kamera łazienka"), "Kamera ?azienka");
    EXPECT_EQ(cp1252.from_utf8_lossy("\xFF"), "?");
    // A field of 8 bytes takes 7: the seven characters fit, in a UTF-8 code page only
    // three two-byte characters do.
    EXPECT_EQ(cp1252.from_utf8_lossy("ééééééééé", 8), "\xE9\xE9\xE9\xE9\xE9\xE9\xE9");
    EXPECT_EQ(page("UTF-8").from_utf8_lossy("ééééééééé", 8), "ééé");
    // A capacity of 0 leaves no room at all, so the result is empty.
    EXPECT_EQ(cp1252.from_utf8_lossy("abc", 0), "");
}

// cut returns the longest UTF-8 prefix whose code-page form fits capacity minus one byte: 64 keeps
// 63 and 1 keeps 0. In the emoji row, "ab" plus its "?" is 3 bytes and fills the 3 usable bytes of
// a 4-byte field, so "cd" is cut.
TEST(CodePage, CutCountsTheCodePageForm) {
    struct Case {
        const char* code_page;
        std::string text;
        std::size_t capacity;
        std::string kept;
    };
    // 64 two-byte characters give 128 bytes. The substr lengths in the rows are byte counts: 126
    // bytes is 63 characters and 62 bytes is 31.
    const std::string e64 = [] {
        std::string text;
        for (int i = 0; i < 64; ++i) {
            text += "é";
        }
        return text;
    }();
    const Case cases[] = {
        // 64 two-byte letters: 63 of them fit a 64-byte field of Windows-1252 ...
        {"WINDOWS-1252", e64, 64, e64.substr(0, 126)},
        // ... 31 of UTF-8.
        {"UTF-8", e64, 64, e64.substr(0, 62)},
        // A character the code page lacks counts as the one byte of its "?".
        {"WINDOWS-1252",
         "ab\xF0\x9F\x99\x82"
         "cd",
         4, "ab\xF0\x9F\x99\x82"},
        {"WINDOWS-1252", "short", 64, "short"},
        {"WINDOWS-1252", "x", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page(c.code_page).cut(c.text, c.capacity), c.kept) << c.code_page;
    }
}

// Names match without regard to case. Suffixed forms such as "//TRANSLIT" and "//IGNORE" are
// rejected, as are the UTF-16, UTF-32 and UTF-7 names.
TEST(CodePage, OnlyCodePagesThatKeepAsciiAreAccepted) {
    for (const char* name : {"WINDOWS-1252", "windows-1252", "CP1252", "CP1251", "ISO-8859-2",
                             "KOI8-R", "UTF-8", "CP932"}) {
        EXPECT_TRUE(CodePage::named(name)) << name;
    }
    for (const char* name : {"", "NO-SUCH-PAGE", "UTF-16", "UTF-32", "EBCDIC-US",
                             "WINDOWS-1252//TRANSLIT", "WINDOWS-1252//IGNORE", "UTF-7"}) {
        EXPECT_FALSE(CodePage::named(name)) << name;
    }
}

TEST(CodePage, DescribesTheFirstMissingCharacter) {
    // Only the first missing character is described, with its code point in U+ form, even though
    // the text has a second one.
    EXPECT_EQ(CodePage().describe_missing("hasło and ż"),
              "\"ł\" (U+0142) is not in code page WINDOWS-1252");
    EXPECT_EQ(CodePage().describe_missing("ok"), std::nullopt);
}

// Text that is valid UTF-8 is kept unchanged; anything else is decoded in the page's own code
// page.
TEST(CodePage, FileTextIsKeptWhenUtf8ElseReadAsTheCodePage) {
    EXPECT_EQ(CodePage().text_to_utf8("Büro"), "Büro");
    EXPECT_EQ(CodePage().text_to_utf8("B\xFCro"), "Büro");
    EXPECT_EQ(page("CP1251").text_to_utf8("\xEF\xE0\xF0\xEE\xEB\xFC"), "пароль");
}

TEST(Utf8, FilesAreCheckedWholeAcrossTheirReadingBlocks) {
    struct Case {
        const char* what;
        std::string text;
        bool utf8;
    };
    // The reader takes 4096 bytes at a time: a character across that edge is whole.
    const std::string edge(4095, 'a');
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "Office;10.0.0.1\n", true},
        {"accents", "B\xC3\xBCro\n", true},
        {"latin-1 byte", "B\xFCro\n", false},
        {"character across the block edge", edge + "\xC3\xBC" + "x", true},
        {"four-byte character across the edge", edge + "\xF0\x9F\x99\x82", true},
        {"cut at the end of the file", "abc\xE2\x82", false},
        {"cut at the block edge", edge + "\xC3" + "x", false},
        {"overlong", "\xC0\xAF", false},
    };
    const auto file_with = [](const std::string& text) {
        std::FILE* file = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), file);
        std::rewind(file);
        return file;
    };
    for (const Case& c : cases) {
        std::FILE* file = file_with(c.text);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file_is_utf8(file), c.utf8) << c.what;
        // file_is_utf8 must leave the file position where it found it.
        EXPECT_EQ(std::ftell(file), 0) << c.what << ": the file is back where it stood";
        EXPECT_EQ(is_utf8(c.text), c.utf8) << c.what;
        std::fclose(file);
    }
    // Checked from where the file stands.
    std::FILE* file = file_with(
        "\xFC"
        "abc");
    ASSERT_NE(file, nullptr);
    // Starting after the first byte skips the lone 0xFC, so only "abc" is checked, which is valid
    // UTF-8, and the position stays at 1.
    std::fseek(file, 1, SEEK_SET);
    EXPECT_TRUE(file_is_utf8(file));
    EXPECT_EQ(std::ftell(file), 1);
    std::fclose(file);
}

}  // namespace
}  // namespace vantik
