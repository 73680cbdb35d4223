/*
 * Exercises contacts and the phonebook. It checks how a new Contact takes its host, port and code
 * page from the settings, and how contact texts have control characters blanked and are cut to
 * what fits the code page. It checks how Phonebook rows are appended, refreshed, removed, marked
 * and sorted, and how phonebook_load and phonebook_save read and write the semicolon-separated
 * file. The two helpers build contacts and list row names in display order for comparisons. The
 * PhonebookFile fixture gives each file test a fresh temporary folder, and those tests compare
 * vantik.csv byte for byte, so encodings and line endings are checked exactly.
 */
#include "core/phonebook/phonebook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/settings/settings.h"

namespace vantik {
namespace {

namespace fs = std::filesystem;

// Builds a contact with only name, host and port set; every other field keeps its ContactFields
// default, and the one-argument constructor chooses the code page.
ContactPtr contact(const std::string& name, const std::string& host, std::int32_t port) {
    ContactFields fields;
    fields.name = name;
    fields.host = host;
    fields.port = port;
    return std::make_shared<Contact>(fields);
}

// Collects names through visit, so the result follows the rows' display order after sorting,
// refresh and removal.
std::vector<std::string> names(const Phonebook& phonebook) {
    std::vector<std::string> names;
    phonebook.visit([&names](const PhonebookRow& row) { names.push_back(row.name); });
    return names;
}

TEST(ContactNew, StartsFromTheLastHostAndPort) {
    SettingsTable settings;
    settings.set_last_host("cam.local");
    settings.set_last_port(554);
    const ContactFields fields = contact_new(settings)->get();
    EXPECT_EQ(fields.name, "");
    EXPECT_EQ(fields.host, "cam.local");
    EXPECT_EQ(fields.port, 554);
    EXPECT_EQ(fields.password, "");
    EXPECT_EQ(fields.save_password, 0);
    EXPECT_EQ(fields.video_device, 0);
    EXPECT_EQ(fields.video_quality, 50);
    EXPECT_EQ(fields.audio_rx_device, 0);
    EXPECT_EQ(fields.audio_tx_device, 0);
    EXPECT_EQ(fields.audio_rx_format, 0);
    EXPECT_EQ(fields.audio_tx_format, 0);

    // A 255-character host comes back as 63 characters, the same limit the contact texts keep in
    // the test below.
    settings.set_last_host(std::string(255, 'h'));
    EXPECT_EQ(contact_new(settings)->get().host, std::string(63, 'h'));
    settings.set_last_host("");
    EXPECT_EQ(contact_new(settings)->get().host, "");

    // The code page is taken by name from the settings and carried on the new contact.
    settings.set_code_page_name("CP1251");
    EXPECT_EQ(contact_new(settings)->code_page().name(), "CP1251");
}

// Each case sends the same text through the constructor into name, and through update into host
// and password. Both entry paths must therefore blank and cut alike.
TEST(ContactTexts, ControlCharactersNeverEnterAndCutsCountTheCodePage) {
    struct Case {
        const char* what;
        const char* code_page;
        std::string text;
        std::string kept;
    };
    // Sixty-four copies of a two-byte UTF-8 letter, 128 bytes in all. A single-byte code page
    // needs one byte per letter, so 63 letters (126 UTF-8 bytes) fit its 63-byte limit. In UTF-8
    // only 31 letters (62 bytes) fit, because a 32nd would need bytes 63 and 64.
    std::string e64;
    for (int i = 0; i < 64; ++i) {
        e64 += "\xC3\xA9";
    }
    // A run of control characters becomes one space, and leading or trailing runs vanish: the CR
    // LF pair gives one space, and the escape becomes a space before "[2Jc". The last case shows
    // cutting comes after blanking: the two leading line feeds go, then 70 x are cut to 63, where
    // cutting first would leave 61.
    const Case cases[] = {
        {"line break inside", "WINDOWS-1252", "Office\r\nnorth", "Office north"},
        {"line break at the end", "WINDOWS-1252", "secret\n", "secret"},
        {"tab and escape", "WINDOWS-1252", "a\tb\x1B[2Jc", "a b [2Jc"},
        {"63 two-byte letters fit 63 bytes of Windows-1252", "WINDOWS-1252", e64,
         e64.substr(0, 126)},
        {"31 of them fit 63 bytes of UTF-8", "UTF-8", e64, e64.substr(0, 62)},
        {"the cut never splits a character", "UTF-8", std::string(62, 'n') + "\xC3\xA9",
         std::string(62, 'n')},
        {"cut after the blanking", "WINDOWS-1252", "\n\n" + std::string(70, 'x'),
         std::string(63, 'x')},
    };
    for (const Case& c : cases) {
        ContactFields fields;
        fields.name = c.text;
        const Contact made(fields, CodePage::named(c.code_page).value());
        EXPECT_EQ(made.get().name, c.kept) << c.what;
        Contact updated(ContactFields{}, CodePage::named(c.code_page).value());
        // The fields are cleaned after the callback returns, so texts set inside update follow the
        // same rules as constructor input.
        updated.update([&c](ContactFields& f) {
            f.host = c.text;
            f.password = c.text;
        });
        EXPECT_EQ(updated.get().host, c.kept) << c.what;
        EXPECT_EQ(updated.get().password, c.kept) << c.what;
    }
}

TEST(PhonebookRows, AppendRefreshDeleteAndMark) {
    Phonebook phonebook;
    const ContactPtr office = contact("Office", "10.0.0.5", 57011);
    phonebook.append(office);
    phonebook.append(contact("Lab", "10.0.0.6", 80));
    phonebook.append(office);  // no duplicate check
    ASSERT_EQ(phonebook.size(), 3u);
    // Rows hold the port as display text, so the number 80 appears as a string.
    EXPECT_EQ(phonebook.row(1).port, "80");
    EXPECT_EQ(phonebook.row(1).mark, ReachMark::neutral);

    ASSERT_TRUE(phonebook.set_mark(0, ReachMark::answered));
    office->update([](ContactFields& f) {
        f.name = "Office 2";
        f.port = -1;
    });
    EXPECT_EQ(phonebook.row(0).name, "Office") << "texts change only on refresh";
    // refresh matches rows by pointer, so both rows holding office are rewritten. The port -1 is
    // shown as it is, because rows do no range check.
    phonebook.refresh(office);
    EXPECT_EQ(phonebook.row(0).name, "Office 2");
    EXPECT_EQ(phonebook.row(0).port, "-1");
    EXPECT_EQ(phonebook.row(2).name, "Office 2");
    EXPECT_EQ(phonebook.row(0).mark, ReachMark::answered) << "refresh keeps the mark";

    // A contact that no row holds is appended by refresh, which is why "New" ends the list.
    phonebook.refresh(contact("New", "h", 1));
    EXPECT_EQ(names(phonebook), (std::vector<std::string>{"Office 2", "Lab", "Office 2", "New"}));

    // A connection still holding the contact keeps it alive after its row is deleted.
    const std::weak_ptr<Contact> watched = phonebook.row(1).contact;
    // The copied shared pointer keeps the contact alive after remove. The weak_ptr only observes
    // it and expires once that copy is reset.
    ContactPtr in_use = phonebook.row(1).contact;
    ASSERT_TRUE(phonebook.remove(1));
    EXPECT_EQ(in_use->get().name, "Lab");
    in_use.reset();
    EXPECT_TRUE(watched.expired());

    // Three rows remain at indexes 0 to 2, so index 3 is out of range; both calls return false and
    // change nothing.
    EXPECT_FALSE(phonebook.remove(3));
    EXPECT_FALSE(phonebook.set_mark(3, ReachMark::no_answer));
    EXPECT_EQ(phonebook.size(), 3u);
}

TEST(PhonebookRows, Sorting) {
    // Each case appends rows, sorts by one column and compares the resulting name order. Ports as
    // text would order -1, 554, 57011, 80, while the expected order is numeric. The sort is
    // stable: "A" and "a" fold equal and keep their order, as do "b" and "B", so the result is A,
    // a, b, B.
    const struct {
        const char* what;
        SortColumn column;
        std::vector<ContactPtr> rows;
        std::vector<std::string> expected;
    } cases[] = {
        {"names ignore letter case",
         SortColumn::name,
         {contact("gamma", "", 0), contact("Beta", "", 0), contact("alpha", "", 0)},
         {"alpha", "Beta", "gamma"}},
        {"hosts ignore letter case",
         SortColumn::host,
         {contact("c", "Zeta", 0), contact("a", "alpha", 0), contact("b", "BETA", 0)},
         {"a", "b", "c"}},
        {"ports compare as numbers",
         SortColumn::port,
         {contact("57011", "", 57011), contact("80", "", 80), contact("554", "", 554),
          contact("-1", "", -1)},
         {"-1", "80", "554", "57011"}},
        {"equal keys keep their order",
         SortColumn::name,
         {contact("b", "", 1), contact("A", "", 2), contact("a", "", 3), contact("B", "", 4)},
         {"A", "a", "b", "B"}},
        {"non-ASCII letters fold too",
         SortColumn::name,
         {contact("\xC3\xA9"
                  "cole",
                  "", 1),
          contact("\xC3\x89"
                  "COLE",
                  "", 2)},
         {"\xC3\xA9"
          "cole",
          "\xC3\x89"
          "COLE"}},
    };
    // The non-ASCII case expects case folding to see UTF-8 letters, so the locale is switched and
    // restored afterwards. The old name is copied into a string because setlocale's returned
    // pointer may be overwritten by the next call.
    const std::string old_locale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C.UTF-8");
    for (const auto& c : cases) {
        Phonebook phonebook;
        for (const ContactPtr& row : c.rows) {
            phonebook.append(row);
        }
        phonebook.sort(c.column);
        EXPECT_EQ(names(phonebook), c.expected) << c.what;
    }
    std::setlocale(LC_ALL, old_locale.c_str());
}

TEST(PhonebookRows, MarksTravelWithTheirRows) {
    Phonebook phonebook;
    phonebook.append(contact("b", "", 2));
    phonebook.append(contact("a", "", 1));
    // "b" (port 2) is marked at row 0. Sorting by port moves it to row 1, and its no_answer mark
    // moves with it instead of staying at index 0.
    phonebook.set_mark(0, ReachMark::no_answer);
    phonebook.sort(SortColumn::port);
    EXPECT_EQ(phonebook.row(0).name, "a");
    EXPECT_EQ(phonebook.row(0).mark, ReachMark::neutral);
    EXPECT_EQ(phonebook.row(1).mark, ReachMark::no_answer);
}

// Creates a fresh folder for each test with a vantik.csv path inside it, and deletes the folder
// with all its contents afterwards.
class PhonebookFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so the pattern must be a writable
        // array; it then holds the created folder's name.
        char pattern[] = "/tmp/vantik-phonebook-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = (folder_ / "vantik.csv").string();
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Binary mode keeps CR LF and 8-bit bytes exactly as given, which the line-ending and encoding
    // tests depend on.
    void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
    std::string read() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path folder_;
    std::string path_;
};

TEST_F(PhonebookFile, LoadingKeepsOnlyElevenFieldRecords) {
    // Four records load. The comment line (leading blanks allowed), the blank line and the
    // ten-field line are skipped, and the twelve-field line loads with its extra field ignored.
    // Office shows commas also separate fields and CR LF is accepted. Lab shows quotes protect a
    // semicolon, unquoted password blanks are kept, and "YES" counts as a saved password while
    // "yes please" does not.
    write(
        "   # a comment; with; separators\n"
        "\n"
        "1;2;3;4;5;6;7;8;9;10\n"
        "Twelve;h;1;p;no;0;50;0;0;0;0;extra\n"
        "Office,10.0.0.5,57011,,YES,0,50,0,0,0,0\r\n"
        "\"Lab; north\";x\"y;abc;  pw  ;yes please;-1;75;2;3;4;5\n"
        "  Blanks;h;99999;;no;0;50;0;0;0;0\n");
    Phonebook phonebook;
    phonebook.append(contact("Already", "there", 1));
    // The return value counts only the records read from the file, not the row already present.
    EXPECT_EQ(phonebook_load(phonebook, path_), 4u);
    ASSERT_EQ(phonebook.size(), 5u);
    EXPECT_EQ(phonebook.row(0).name, "Already") << "loading appends";

    const ContactFields twelve = phonebook.row(1).contact->get();
    EXPECT_EQ(twelve.name, "Twelve");
    EXPECT_EQ(twelve.audio_tx_format, 0);

    const ContactFields office = phonebook.row(2).contact->get();
    EXPECT_EQ(office.host, "10.0.0.5");
    EXPECT_EQ(office.port, 57011);
    EXPECT_EQ(office.save_password, 1);
    EXPECT_EQ(phonebook.row(2).mark, ReachMark::neutral);

    const ContactFields lab = phonebook.row(3).contact->get();
    EXPECT_EQ(lab.name, "Lab; north");
    EXPECT_EQ(lab.host, "xy") << "a lone double quote is dropped";
    EXPECT_EQ(lab.port, 0) << "letters give 0";
    EXPECT_EQ(lab.password, "  pw  ");
    EXPECT_EQ(lab.save_password, 0);
    EXPECT_EQ(lab.video_device, -1);
    EXPECT_EQ(lab.video_quality, 75);
    EXPECT_EQ(lab.audio_rx_device, 2);
    EXPECT_EQ(lab.audio_tx_device, 3);
    EXPECT_EQ(lab.audio_rx_format, 4);
    EXPECT_EQ(lab.audio_tx_format, 5);

    const ContactFields blanks = phonebook.row(4).contact->get();
    EXPECT_EQ(blanks.name, "  Blanks");
    EXPECT_EQ(blanks.port, 99999) << "no range check on loading";

    // Saving writes semicolons; loading the same file again doubles every contact.
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    // The flag is written as "no". The 23 characters run up to the first digit of the quality 50.
    EXPECT_EQ(read().substr(0, 23), "Already;there;1;;no;0;5");
    Phonebook twice;
    // Loading appends instead of replacing, so two loads of the five-contact file give ten rows.
    phonebook_load(twice, path_);
    phonebook_load(twice, path_);
    EXPECT_EQ(twice.size(), 10u);
}

TEST_F(PhonebookFile, LongFieldsAreCutToTheirCodePageForm) {
    // 63 letters and one more: in Windows-1252 the "é" would be the 64th byte.
    write(std::string(63, 'n') + "\xC3\xA9;" + std::string(100, 'h') + ";1;;no;0;50;0;0;0;0\n" +
          std::string(62, 'n') + "\xC3\xA9;h;1;;no;0;50;0;0;0;0\n");
    Phonebook phonebook;
    phonebook_load(phonebook, path_);
    ASSERT_EQ(phonebook.size(), 2u);
    // The name is 64 letters under the default single-byte code page. The whole two-byte letter is
    // dropped rather than half of it, leaving 63 n, and the 100-letter host is cut to 63.
    EXPECT_EQ(phonebook.row(0).name, std::string(63, 'n'));
    EXPECT_EQ(phonebook.row(0).host, std::string(63, 'h'));
    // Sixty-two letters plus the two-byte letter make 63 single-byte characters, so nothing is
    // cut.
    EXPECT_EQ(phonebook.row(1).name, std::string(62, 'n') + "\xC3\xA9") << "63 characters fit";

    Phonebook utf8;
    // With UTF-8 as the code page, the same line needs 64 bytes, one over the limit, so the last
    // letter goes.
    phonebook_load(utf8, path_, CodePage::named("UTF-8").value());
    EXPECT_EQ(utf8.row(1).name, std::string(62, 'n')) << "a UTF-8 code page counts two bytes";
}

TEST_F(PhonebookFile, LegacyAndUtf8FilesLoadAlikeAndAreSavedAsUtf8) {
    struct Case {
        const char* what;
        const char* code_page;
        std::string file;
        std::string name;
        std::string password;
    };
    const std::string rest = ";10.0.0.1;57011;";
    const std::string tail = ";yes;0;50;0;0;0;0\r\n";
    // Expected texts are held as UTF-8 whatever the file's encoding. In the last case, one line
    // that isn't valid UTF-8 makes the whole file decode with the code page. The first line's two
    // UTF-8 bytes then become two letters of two UTF-8 bytes each, four bytes in all, and its
    // empty password is what is checked.
    const Case cases[] = {
        {"UTF-8 file", "WINDOWS-1252", "B\xC3\xBCro" + rest + "p\xC3\xA4ssw\xC3\xB6rd" + tail,
         "B\xC3\xBCro", "p\xC3\xA4ssw\xC3\xB6rd"},
        {"Windows-1252 file of the original system", "WINDOWS-1252",
         "B\xFCro" + rest + "p\xE4ssw\xF6rd" + tail, "B\xC3\xBCro", "p\xC3\xA4ssw\xC3\xB6rd"},
        {"Windows-1251 file", "CP1251",
         "\xCA\xE0\xEC\xE5\xF0\xE0" + rest + "\xEF\xE0\xF0\xEE\xEB\xFC" + tail,
         "\xD0\x9A\xD0\xB0\xD0\xBC\xD0\xB5\xD1\x80\xD0\xB0",
         "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"},
        {"ASCII file", "WINDOWS-1252", "Office" + rest + "pw" + tail, "Office", "pw"},
        {"one 8-bit line makes the whole file the code page's", "WINDOWS-1252",
         "\xC3\xBC" + rest + tail + "B\xFCro" + rest + "p\xE4ss" + tail, "\xC3\x83\xC2\xBC", ""},
    };
    for (const Case& c : cases) {
        write(c.file);
        Phonebook phonebook;
        // At least one record must load; the last case loads two, but only row 0 is checked.
        ASSERT_GE(phonebook_load(phonebook, path_, CodePage::named(c.code_page).value()), 1u)
            << c.what;
        const ContactFields fields = phonebook.row(0).contact->get();
        EXPECT_EQ(fields.name, c.name) << c.what;
        EXPECT_EQ(fields.password, c.password) << c.what;
        // The contact keeps the code page it was loaded with.
        EXPECT_EQ(phonebook.row(0).contact->code_page().name(), c.code_page) << c.what;

        ASSERT_TRUE(phonebook_save(phonebook, path_));
        const std::string saved = read();
        EXPECT_EQ(saved.substr(0, saved.find(';')), c.name) << c.what << ": saved as UTF-8";
        Phonebook again;
        // Reloading the UTF-8 file with the same legacy code page must still give the same
        // password, so valid UTF-8 is read as UTF-8 even when a code page is named.
        phonebook_load(again, path_, CodePage::named(c.code_page).value());
        EXPECT_EQ(again.row(0).contact->get().password, c.password) << c.what;
    }
}

TEST_F(PhonebookFile, AStrayCarriageReturnNeverCostsAContact) {
    // A name with a carriage return, as earlier versions wrote it, then a name with a line
    // feed given to a contact, which can no longer keep it.
    write("Na\rme;h;1;;no;0;50;0;0;0;0\r\nNext;h;2;;no;0;50;0;0;0;0\n");
    Phonebook phonebook;
    // The lone CR inside a name doesn't end the record. It becomes a blank like any control
    // character, and both lines load.
    EXPECT_EQ(phonebook_load(phonebook, path_), 2u);
    EXPECT_EQ(names(phonebook), (std::vector<std::string>{"Na me", "Next"}));

    // update blanks the line feed at once. refresh then copies the new name into the row so the
    // save sees it.
    phonebook.row(1).contact->update([](ContactFields& f) { f.name = "Two\nlines"; });
    phonebook.refresh(phonebook.row(1).contact);
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    // Each saved record ends with a plain LF, including the one loaded with CR LF.
    EXPECT_EQ(read(), "Na me;h;1;;no;0;50;0;0;0;0\nTwo lines;h;2;;no;0;50;0;0;0;0\n");
    Phonebook again;
    EXPECT_EQ(phonebook_load(again, path_), 2u);
    EXPECT_EQ(names(again), (std::vector<std::string>{"Na me", "Two lines"}));
}

TEST_F(PhonebookFile, ALinkedPhonebookIsSavedThroughItsLink) {
    // The phonebook path is a symbolic link to a file in another folder. After saving, the path
    // must still be a link, and reading through it must show the old record followed by the
    // appended one.
    const fs::path real = folder_ / "shared" / "office.csv";
    fs::create_directory(real.parent_path());
    std::ofstream(real) << "Old;h;1;;no;0;50;0;0;0;0\n";
    fs::create_symlink(real, path_);
    Phonebook phonebook;
    phonebook_load(phonebook, path_);
    phonebook.append(contact("New", "h", 2));
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(read(), "Old;h;1;;no;0;50;0;0;0;0\nNew;h;2;;no;0;50;0;0;0;0\n");
}

TEST_F(PhonebookFile, MissingFileChangesNothing) {
    Phonebook phonebook;
    phonebook.append(contact("a", "b", 1));
    // A missing file loads nothing, returns 0 and leaves the existing row alone.
    EXPECT_EQ(phonebook_load(phonebook, (folder_ / "absent.csv").string()), 0u);
    EXPECT_EQ(phonebook.size(), 1u);
}

TEST_F(PhonebookFile, SavedFormat) {
    Phonebook phonebook;
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    EXPECT_EQ(read(), "") << "no rows give an empty file";

    SettingsTable settings;
    // On default settings contact_new supplies port 57011, which the expected first line shows.
    const ContactPtr office = contact_new(settings);
    office->update([](ContactFields& f) {
        f.name = "Office";
        f.host = "192.168.0.10";
    });
    const ContactPtr unnamed = contact("", "h", 80);
    unnamed->update([](ContactFields& f) {
        f.password = "say \"x\"";
        f.save_password = 1;
        f.video_device = -1;
    });
    phonebook.append(office);
    phonebook.append(unnamed);
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    // The password holding quotes is written quoted with each inner quote doubled, and
    // save_password 1 is written as "yes".
    EXPECT_EQ(read(),
              "Office;192.168.0.10;57011;;no;0;50;0;0;0;0\n"
              ";h;80;\"say \"\"x\"\"\";yes;-1;50;0;0;0;0\n");

    // Sorting by port puts 80 before 57011, and the file follows the new order.
    phonebook.sort(SortColumn::port);
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    EXPECT_EQ(read().substr(0, 4), ";h;8") << "rows are saved in display order";
}

TEST_F(PhonebookFile, Ipv6HostsAreQuotedAndReadBack) {
    // ":" separates fields when reading, so a host holding one is written quoted.
    Phonebook phonebook;
    phonebook.append(contact("Six", "::1", 57011));
    phonebook.append(contact("Link", "fe80::1%eth0", 554));
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    EXPECT_EQ(read(),
              "Six;\"::1\";57011;;no;0;50;0;0;0;0\n"
              "Link;\"fe80::1%eth0\";554;;no;0;50;0;0;0;0\n");
    Phonebook again;
    // Loading strips the quotes and keeps the colons and the zone suffix.
    ASSERT_EQ(phonebook_load(again, path_), 2u);
    EXPECT_EQ(again.row(0).contact->get().host, "::1");
    EXPECT_EQ(again.row(0).contact->get().port, 57011);
    EXPECT_EQ(again.row(1).contact->get().host, "fe80::1%eth0");
}

TEST_F(PhonebookFile, ContactsWithLongestFieldsReadBackIdentically) {
    // Texts of 63 bytes, the most a contact keeps, are built from quotes, separators, tabs and
    // comment marks. The third text starts with "#", so its saved line must not be taken for a
    // comment.
    const std::string quotes(63, '"');
    const std::string mixed =
        "\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:,\t#\";:";
    ASSERT_EQ(mixed.size(), 63u);
    Phonebook phonebook;
    for (const std::string& text : {quotes, mixed, std::string("#") + quotes.substr(1)}) {
        ContactFields fields;
        fields.name = text;
        fields.host = text;
        fields.password = text;
        // Writing the minimum as -2147483647 - 1 avoids an out-of-range literal.
        fields.port = -2147483647 - 1;
        fields.save_password = 1;
        fields.video_device = fields.video_quality = fields.audio_rx_device = -2147483647 - 1;
        fields.audio_tx_device = fields.audio_rx_format = fields.audio_tx_format = 2147483647;
        phonebook.append(std::make_shared<Contact>(fields));
    }
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    Phonebook again;
    ASSERT_EQ(phonebook_load(again, path_), phonebook.size());
    for (std::size_t i = 0; i < phonebook.size(); ++i) {
        // Comparisons use the first phonebook's cleaned texts, so tabs already blanked by the
        // constructor are not expected back as tabs.
        const ContactFields a = phonebook.row(i).contact->get();
        const ContactFields b = again.row(i).contact->get();
        EXPECT_EQ(b.name, a.name);
        EXPECT_EQ(b.host, a.host);
        EXPECT_EQ(b.password, a.password);
        EXPECT_EQ(b.port, a.port);
        EXPECT_EQ(b.save_password, a.save_password);
        EXPECT_EQ(b.video_device, a.video_device);
        EXPECT_EQ(b.video_quality, a.video_quality);
        EXPECT_EQ(b.audio_rx_device, a.audio_rx_device);
        EXPECT_EQ(b.audio_tx_device, a.audio_tx_device);
        EXPECT_EQ(b.audio_rx_format, a.audio_rx_format);
        EXPECT_EQ(b.audio_tx_format, a.audio_tx_format);
    }
}

TEST_F(PhonebookFile, FileIsReadableByItsOwnerOnly) {
    // The old file is made world-readable first, so a 0600 result shows the save sets the mode
    // instead of keeping the old file's.
    write("old\n");
    ::chmod(path_.c_str(), 0644);
    Phonebook phonebook;
    phonebook.append(contact("a", "b", 1));
    ASSERT_TRUE(phonebook_save(phonebook, path_));
    struct stat info {};
    ASSERT_EQ(::stat(path_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(PhonebookFile, UnwritableTargetIsLeftUntouched) {
    write("old\n");
    Phonebook phonebook;
    phonebook.append(contact("a", "b", 1));
    // The target's folder doesn't exist, so the save returns false, and the separate file at path_
    // must keep its bytes.
    EXPECT_FALSE(phonebook_save(phonebook, (folder_ / "absent" / "x.csv").string()));
    EXPECT_EQ(read(), "old\n");
}

// A save killed at any moment leaves the old file or the new one whole. A child saves two
// phonebooks in turn without pause and is killed at varying moments.
TEST_F(PhonebookFile, SaveKilledAtAnyMomentLeavesAWholeFile) {
    // The two phonebooks save to very different lengths, so a torn write shows up as text matching
    // neither.
    Phonebook small;
    small.append(contact("small", "h", 1));
    Phonebook large;
    for (int i = 0; i < 200; ++i) {
        large.append(contact("large " + std::to_string(i), "host.example", 57011));
    }
    // One save of each in the parent records the exact bytes a whole save gives.
    ASSERT_TRUE(phonebook_save(large, path_));
    const std::string large_text = read();
    ASSERT_TRUE(phonebook_save(small, path_));
    const std::string small_text = read();

    for (int round = 0; round < 40; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child saves in a loop and never leaves this block, so the code after it runs only in
        // the parent.
        if (child == 0) {
            for (;;) {
                phonebook_save(large, path_);
                phonebook_save(small, path_);
            }
        }
        ::usleep(static_cast<useconds_t>(200 + 300 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping the child first makes sure it has stopped writing before the file is read.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        const std::string text = read();
        ASSERT_TRUE(text == small_text || text == large_text)
            << "round " << round << ": " << text.size() << " bytes";
    }
    // Killed saves may leave their temporary files; the phonebook itself stays whole.
    for (const auto& entry : fs::directory_iterator(folder_)) {
        const std::string name = entry.path().filename().string();
        // rfind at position 0 tests for the prefix; any other file name fails the check.
        EXPECT_TRUE(name == "vantik.csv" || name.rfind("vantik.csv.tmp-", 0) == 0) << name;
    }
}

}  // namespace
}  // namespace vantik
