/*
 * Tests reading and writing the settings file. Each fixture test gets a fresh temporary folder and
 * a vantik.ini inside it, writes text there, runs settings_init on that path and checks the
 * SettingsTable getters, or calls settings_write_file and compares the exact bytes on disk. The
 * parsing rules are checked in tables of cases: key case, blanks, clamping of numbers into each
 * entry's range, comments, over-long lines and code pages. The two helpers the parser rests on,
 * trim_blanks and parse_decimal, are tested on their own at the end.
 */
#include "core/settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace vantik {
namespace {

namespace fs = std::filesystem;

// The exact bytes settings_write_file produces for a table that holds only defaults: two comment
// lines, a blank line, one [settings] section, then one "Key = value" line for each entry in the
// order SettingsTable::entries() returns them.
const char* const kDefaultFile =
    "; This file is auto-generated\n"
    "; Please do not modify\n"
    "\n"
    "[settings]\n"
    "Last host = 127.0.0.1\n"
    "Last port = 57011\n"
    "Save passwords = true\n"
    "Last phonebook = \n"
    "X position = 100\n"
    "Y position = 100\n"
    "Topmost = false\n"
    "Code page = WINDOWS-1252\n";

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates the folder and rewrites the six X's in place, so pattern holds the new
        // name afterwards. A fatal failure in SetUp keeps the test body from running.
        char pattern[] = "/tmp/vantik-settings-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // Every fixture test reads and writes this one path. Tests that need another file name
        // build it from folder_.
        path_ = (folder_ / "vantik.ini").string();
    }
    // remove_all also takes away the subfolders and symlinks that single tests create, so nothing
    // carries over to the next test.
    void TearDown() override { fs::remove_all(folder_); }

    // Each call overwrites the whole file, so every case in a loop starts from defaults plus its
    // own text only.
    SettingsTable load(const std::string& text) {
        // Binary mode keeps "\r\n" and every other byte exactly as written, so the parser itself
        // sees the CR characters. The temporary stream is flushed and closed at the end of this
        // statement, before settings_init opens the file.
        std::ofstream(path_, std::ios::binary) << text;
        SettingsTable table;
        settings_init(table, path_);
        return table;
    }
    // Reads the file as it already stands without writing it first, for files the test placed
    // another way, such as behind a symlink.
    SettingsTable load_existing() const {
        SettingsTable table;
        settings_init(table, path_);
        return table;
    }
    std::string file_text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder_;
    std::string path_;
};

TEST_F(SettingsFile, LinesAreApplied) {
    using Check = std::function<bool(const SettingsTable&)>;
    // Builds a check that captures the expected port by value, so each case owns its number.
    const auto port_is = [](int port) -> Check {
        return [port](const SettingsTable& t) { return t.last_port() == port; };
    };
    // Worked ranges: the port is held to 1..65535, so 0 gives 1, 65536 gives 65535, and "abc"
    // parses as 0 and then gives 1. The long host keeps 255 characters (maximum 256) and the
    // phonebook keeps 259 (maximum 260). In the long comment case, "; " plus 397 x's makes exactly
    // 399 characters, so "Last port = 80" begins the second piece and is applied.
    const struct {
        const char* what;
        std::string text;
        Check check;
    } cases[] = {
        {"key in any case, no blanks", "last PORT=80\n", port_is(80)},
        {"tabs and CRLF around", "\tLast port\t=\t80 \r\n", port_is(80)},
        {"port below the minimum", "Last port = 0\n", port_is(1)},
        {"port above the maximum", "Last port = 65536\n", port_is(65535)},
        {"port of letters", "Last port = abc\n", port_is(1)},
        {"port with trailing text", "Last port = 80abc\n", port_is(80)},
        {"port beyond 32 bits", "Last port = 99999999999\n", port_is(65535)},
        {"negative beyond 32 bits", "Last port = -99999999999\n", port_is(1)},
        {"negative X position", "X position = -20\n",
         [](const SettingsTable& t) { return t.x_position() == 0; }},
        {"Y position above the maximum", "Y position = 32768\n",
         [](const SettingsTable& t) { return t.y_position() == 32767; }},
        {"yes is not a yes-or-no value", "Topmost = yes\n",
         [](const SettingsTable& t) { return !t.topmost(); }},
        {"TRUE in capitals", "Topmost = TRUE\n",
         [](const SettingsTable& t) { return t.topmost(); }},
        {"FaLsE in mixed case", "Save passwords = FaLsE\n",
         [](const SettingsTable& t) { return !t.save_passwords(); }},
        {"comment after blanks", "   ;Last port = 80\n", port_is(57011)},
        {"# starts no comment but a key that matches nothing", "#Last port = 80\n", port_is(57011)},
        {"form feed is no blank", "\fLast port = 80\n", port_is(57011)},
        {"unknown key", "Last portx = 80\n", port_is(57011)},
        {"no equals sign", "Last port 80\n", port_is(57011)},
        {"empty host", "Last host =\n",
         [](const SettingsTable& t) { return t.last_host().empty(); }},
        {"first equals sign splits", "Last host = a=b\n",
         [](const SettingsTable& t) { return t.last_host() == "a=b"; }},
        {"long phonebook path is cut", "Last phonebook = " + std::string(300, 'p') + "\n",
         [](const SettingsTable& t) { return t.last_phonebook() == std::string(259, 'p'); }},
        {"a line longer than 399 characters is applied piece by piece",
         "Last host = " + std::string(500, 'h') + "\n",
         [](const SettingsTable& t) { return t.last_host() == std::string(255, 'h'); }},
        {"the second piece of a long comment line is a line of its own",
         "; " + std::string(397, 'x') + "Last port = 80\n", port_is(80)},
        {"later lines win, sections mean nothing",
         "Last port = 80\n[settings]\n[other]\nLast port = 81\n", port_is(81)},
        {"keys before any section", "Topmost = true\n[settings]\n",
         [](const SettingsTable& t) { return t.topmost(); }},
        {"empty file gives the defaults", "",
         [](const SettingsTable& t) {
             // The same values kDefaultFile lists, which shows a file with no lines changes
             // nothing.
             return t.last_host() == "127.0.0.1" && t.last_port() == 57011 && t.save_passwords() &&
                    t.last_phonebook().empty() && t.x_position() == 100 && t.y_position() == 100 &&
                    !t.topmost();
         }},
    };
    // EXPECT rather than ASSERT, so every failing case is reported, each labelled by its what
    // text.
    for (const auto& c : cases) {
        EXPECT_TRUE(c.check(load(c.text))) << c.what;
    }
}

TEST_F(SettingsFile, HostCutNeverSplitsAUtf8Character) {
    // 254 ASCII bytes and a two-byte character: the character would end at byte 256.
    const SettingsTable table = load("Last host = " + std::string(254, 'h') + "\xC3\xA9\n");
    // 254 + 2 bytes would exceed the 255 kept. Dropping only the last byte would leave a lone lead
    // byte, so the whole character goes and 254 bytes remain.
    EXPECT_EQ(table.last_host(), std::string(254, 'h'));
}

TEST_F(SettingsFile, MissingFileGivesTheDefaults) {
    SettingsTable table;
    // Set beforehand to show that a missing file resets the table to defaults instead of leaving
    // earlier values. The path is still recorded, so a later write goes there.
    table.set_last_port(1);
    settings_init(table, (folder_ / "absent.ini").string());
    EXPECT_EQ(table.last_port(), 57011);
    EXPECT_EQ(table.path(), (folder_ / "absent.ini").string());
}

TEST_F(SettingsFile, DefaultsAreWrittenExactly) {
    SettingsTable table;
    settings_init(table, path_);
    // ASSERT, because comparing the text makes no sense if nothing was written.
    ASSERT_TRUE(settings_write_file(table));
    EXPECT_EQ(file_text(), kDefaultFile);
}

TEST_F(SettingsFile, ChangedValuesReadBackAndUnknownLinesAreDropped) {
    // The comment and the unknown key are read and ignored, and the expected output below has no
    // trace of them.
    SettingsTable table = load("; my note\nColour = blue\n");
    table.set_last_host("cam.example");
    table.set_last_port(8080);
    table.set_save_passwords(false);
    table.set_last_phonebook("/home/u/office list.csv");
    table.set_x_position(-5);  // stored as it is; bounded when read back
    table.set_y_position(7);
    table.set_topmost(true);
    ASSERT_TRUE(settings_write_file(table));
    EXPECT_EQ(file_text(),
              "; This file is auto-generated\n; Please do not modify\n\n[settings]\n"
              "Last host = cam.example\nLast port = 8080\nSave passwords = false\n"
              "Last phonebook = /home/u/office list.csv\nX position = -5\nY position = 7\n"
              "Topmost = true\nCode page = WINDOWS-1252\n");

    SettingsTable again;
    settings_init(again, path_);
    EXPECT_EQ(again.last_host(), "cam.example");
    EXPECT_EQ(again.last_port(), 8080);
    EXPECT_FALSE(again.save_passwords());
    EXPECT_EQ(again.last_phonebook(), "/home/u/office list.csv");
    // Reading back clamps the stored -5 to 0, the lowest X position accepted.
    EXPECT_EQ(again.x_position(), 0);
    EXPECT_EQ(again.y_position(), 7);
    EXPECT_TRUE(again.topmost());
}

TEST_F(SettingsFile, UnwritableTargetLeavesTheOldFile) {
    // The table points into a folder that does not exist, so the write must fail and return false,
    // and the file at path_ keeps its bytes.
    std::ofstream(path_) << "Last port = 80\n";
    SettingsTable table;
    settings_init(table, (folder_ / "no-such-folder" / "vantik.ini").string());
    EXPECT_FALSE(settings_write_file(table));
    EXPECT_EQ(file_text(), "Last port = 80\n");
}

// The order here must match the line order of kDefaultFile, since the writer emits entries in this
// order.
TEST(SettingsTable, EntriesInFileOrder) {
    const auto& entries = SettingsTable::entries();
    const char* const keys[] = {"Last host",  "Last port",  "Save passwords", "Last phonebook",
                                "X position", "Y position", "Topmost",        "Code page"};
    ASSERT_EQ(entries.size(), 8u);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].key, keys[i]);
    }
    EXPECT_EQ(entries[0].maximum, 256);
    EXPECT_EQ(entries[3].maximum, 260);
    EXPECT_EQ(entries[7].type, SettingType::text);
    EXPECT_EQ(entries[7].maximum, 64);
}

// code_page_name keeps the text as read, including its case, even when the name is unknown.
// code_page() falls back to the default whenever CodePage::named rejects the name, for example a
// "//TRANSLIT" suffix or UTF-16.
TEST_F(SettingsFile, CodePageIsReadAndAnUnknownOneLeavesTheDefaultInUse) {
    struct Case {
        std::string line;
        std::string name;    // as the file keeps it
        std::string in_use;  // the code page the program uses
    };
    const Case cases[] = {
        {"", "WINDOWS-1252", "WINDOWS-1252"},
        {"Code page = CP1251\n", "CP1251", "CP1251"},
        {"code PAGE=iso-8859-2\n", "iso-8859-2", "iso-8859-2"},
        {"Code page = KLINGON\n", "KLINGON", "WINDOWS-1252"},
        {"Code page = UTF-16\n", "UTF-16", "WINDOWS-1252"},
        {"Code page = WINDOWS-1252//TRANSLIT\n", "WINDOWS-1252//TRANSLIT", "WINDOWS-1252"},
    };
    for (const Case& c : cases) {
        const SettingsTable table = load(c.line);
        EXPECT_EQ(table.code_page_name(), c.name) << c.line;
        EXPECT_EQ(table.code_page().name(), c.in_use) << c.line;
    }
}

// Because the third file names its code page after the host line, texts cannot be converted line
// by line while reading. A valid UTF-8 file is kept as it is whatever the code page.
TEST_F(SettingsFile, LegacyFilesAreReadInTheirCodePageAndWrittenAsUtf8) {
    struct Case {
        const char* what;
        std::string file;
        std::string host;
        std::string phonebook;
    };
    const Case cases[] = {
        {"UTF-8", "Last host = k\xC3\xA4mera\nLast phonebook = /home/j\xC3\xBCrgen/b.csv\n",
         "k\xC3\xA4mera", "/home/j\xC3\xBCrgen/b.csv"},
        {"Windows-1252 of the original system",
         "Last host = k\xE4mera\r\nLast phonebook = C:\\J\xFCrgen\\b.csv\r\n", "k\xC3\xA4mera",
         "C:\\J\xC3\xBCrgen\\b.csv"},
        // The file's own "Code page" line counts, also when it comes after the texts.
        {"Windows-1251 naming itself last", "Last host = \xEA\xE0\xEC\nCode page = CP1251\n",
         "\xD0\xBA\xD0\xB0\xD0\xBC", ""},
    };
    for (const Case& c : cases) {
        SettingsTable table = load(c.file);
        EXPECT_EQ(table.last_host(), c.host) << c.what;
        EXPECT_EQ(table.last_phonebook(), c.phonebook) << c.what;
        ASSERT_TRUE(settings_write_file(table));
        // Whatever the source encoding or line ends, the host is written as UTF-8 with a plain
        // "\n", and reading the file again gives the same text.
        EXPECT_NE(file_text().find("Last host = " + c.host + "\n"), std::string::npos) << c.what;
        SettingsTable again;
        settings_init(again, path_);
        EXPECT_EQ(again.last_host(), c.host) << c.what;
    }
}

TEST_F(SettingsFile, ALinkedFileIsSavedThroughItsLink) {
    const fs::path real = folder_ / "dotfiles" / "vantik.ini";
    fs::create_directory(real.parent_path());
    std::ofstream(real) << "Last port = 80\n";
    // path_ becomes a link to the real file. After saving, path_ must still be a link and reading
    // through it must show port 81, so the write has to go to the target rather than replace the
    // link.
    fs::create_symlink(real, path_);
    SettingsTable table = load_existing();
    EXPECT_EQ(table.last_port(), 80);
    table.set_last_port(81);
    ASSERT_TRUE(settings_write_file(table));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_NE(file_text().find("Last port = 81\n"), std::string::npos);
}

// The five blanks are space, tab, newline, vertical tab and carriage return. Form feed is not one
// of them, which matches the form feed case above. trim_blanks works on a buffer it can change, so
// each case copies its text into a std::string and passes data().
TEST(TrimBlanks, RemovesExactlyTheFiveBlankCharacters) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"  a b \t\r\n", "a b"}, {"\v\tkey", "key"}, {"\fx\f", "\fx\f"}, {"", ""},
        {" \t\n\v\r", ""},       {"x", "x"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_STREQ(trim_blanks(text.data()), c.expected) << '"' << c.text << '"';
    }
}

// Leading blanks are skipped, and a sign is taken only when digits follow it directly, so "- 5"
// gives 0. Values outside the 32-bit range saturate at its ends. The minimum is written as
// -2147483647 - 1 because 2147483648 on its own does not fit an int.
TEST(ParseDecimal, ReadsTheLeadingNumber) {
    const struct {
        const char* text;
        std::int32_t expected;
    } cases[] = {
        {"80", 80},
        {"  -12x", -12},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999", -2147483647 - 1},
        {"0012", 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_decimal(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace vantik
