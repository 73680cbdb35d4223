#pragma once
// The eight settings kept between runs in a "key = value" text file.
//
// A SettingsTable holds the values and is owned by the GUI thread, which alone reads and
// writes it. Its static entries() name each key, its type, its bounds or text capacity and
// the member that holds its value; loading and saving are both driven by them.
//
// The file: a fixed header, then one "key = value" line per entry in table order. On
// reading, the first "=" splits a line, keys compare ignoring ASCII case, lines without
// "=" and unknown keys are ignored, a later line for a key wins, integers are forced into
// their bounds and texts cut to their capacity. Damaged content never stops the reading.
// The file is written as UTF-8 and read as UTF-8 when it is valid UTF-8, else as the code
// page its "Code page" line names (files of the original system).
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/text/code_page.h"

namespace vantik {

enum class SettingType : std::int32_t { integer = 0, text = 1, yes_no = 2 };

class SettingsTable {
public:
    struct Entry {
        std::string_view key;
        SettingType type;
        std::int32_t minimum;  // integers only; 0 for the others
        std::int32_t maximum;  // integer: upper bound; text: capacity with terminator; yes-or-no: 0
        std::int32_t SettingsTable::*number;  // value of an integer or yes-or-no (0 or 1) entry
        std::string SettingsTable::*text;     // value of a text entry
    };
    static constexpr std::size_t kLastHostCapacity = 256;
    static constexpr std::size_t kLastPhonebookCapacity = 260;
    static constexpr std::size_t kCodePageCapacity = 64;

    // The entries in file order: "Last host", "Last port", "Save passwords",
    // "Last phonebook", "X position", "Y position", "Topmost", "Code page".
    static const std::array<Entry, 8>& entries();

    // Every value at its default; the file path empty.
    SettingsTable() { reset(); }
    // Sets every value to its default; the file path is kept.
    void reset();

    // Setters store what they are given; bounds apply only when the file is read back.
    // Texts are cut to their capacity less one byte, never inside a UTF-8 character.
    const std::string& last_host() const { return last_host_; }
    void set_last_host(std::string_view host);
    std::int32_t last_port() const { return last_port_; }
    void set_last_port(std::int32_t port) { last_port_ = port; }
    bool save_passwords() const { return save_passwords_ != 0; }
    void set_save_passwords(bool save) { save_passwords_ = save ? 1 : 0; }
    const std::string& last_phonebook() const { return last_phonebook_; }
    void set_last_phonebook(std::string_view path);
    std::int32_t x_position() const { return x_position_; }
    void set_x_position(std::int32_t x) { x_position_ = x; }
    std::int32_t y_position() const { return y_position_; }
    void set_y_position(std::int32_t y) { y_position_ = y; }
    bool topmost() const { return topmost_ != 0; }
    void set_topmost(bool topmost) { topmost_ = topmost ? 1 : 0; }
    // "Code page": the servers' code page as the file names it, and that code page; the
    // default one while the name is none that CodePage::named() knows.
    const std::string& code_page_name() const { return code_page_; }
    void set_code_page_name(std::string_view name);
    CodePage code_page() const;

    // The settings file, chosen once by settings_init() and used again to write it.
    const std::string& path() const { return path_; }

private:
    friend void settings_init(SettingsTable& table, std::string path);

    std::string last_host_;
    std::int32_t last_port_ = 0;
    std::int32_t save_passwords_ = 0;
    std::string last_phonebook_;
    std::int32_t x_position_ = 0;
    std::int32_t y_position_ = 0;
    std::int32_t topmost_ = 0;
    std::string code_page_;
    std::string path_;
};

// Sets the defaults, takes the settings file path (the executable's path with ".ini", or
// the per-user fallback folder) and reads the file when it can be opened.
void settings_init(SettingsTable& table);
// The same with a given settings file path.
void settings_init(SettingsTable& table, std::string path);

// Reads `file` to its end in 400-byte line pieces (a longer line is handled piece by piece)
// and applies every line it understands; texts of a file that is not UTF-8 are read in the
// code page it names. The caller closes the file.
void settings_load(SettingsTable& table, std::FILE* file);

// Writes the header and one line per entry to `file`; false when a write failed. The
// caller closes the file.
bool settings_save(const SettingsTable& table, std::FILE* file);

// Replaces the settings file at table.path() as a whole (see replace_file_atomically);
// false, with errno set and the old file untouched, when it cannot be written.
bool settings_write_file(const SettingsTable& table);

// Removes blank, tab, line feed, vertical tab and carriage return (not form feed) from both
// ends of the terminated `text` in place; returns the first character that remains.
char* trim_blanks(char* text);

// The decimal value at the start of `text`: leading white space skipped, an optional sign,
// then digits up to the first other character; no digits give 0. Values beyond the 32-bit
// range saturate at its ends.
std::int32_t parse_decimal(std::string_view text);

// True when `a` and `b` are equal ignoring the case of ASCII letters.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace vantik
