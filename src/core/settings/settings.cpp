/*
 * Loads and saves a SettingsTable through its table of entries. apply_line matches each "key =
 * value" line against the entries and writes the value through the entry's member pointer;
 * settings_save walks the same entries to write one line each. When the file is not UTF-8,
 * settings_load reads it twice: a first pass into a scratch table only learns the "Code page"
 * line, and the real pass then converts texts from that code page. settings_init resets the
 * defaults before reading, so any key the file lacks keeps its default.
 */
#include "core/settings/settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "core/phonebook/contact.h"
#include "core/text/utf8.h"
#include "platform/paths.h"

namespace vantik {

namespace {

// fgets splits a line longer than 399 bytes into pieces, and each piece is applied as a line of
// its own.
constexpr int kLineBufferSize = 400;
constexpr std::string_view kHeader =
    "; This file is auto-generated\n; Please do not modify\n\n[settings]\n";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r';
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Applies one line; `legacy`, when given, is the code page the line's text is in.
void apply_line(SettingsTable& table, char* line, const CodePage* legacy) {
    char* text = trim_blanks(line);
    // The header's comment lines are skipped here; "[settings]" has no "=", so it is skipped
    // below.
    if (*text == ';') {
        return;
    }
    char* equals = std::strchr(text, '=');
    if (equals == nullptr) {
        return;
    }
    *equals = '\0';
    const std::string_view key = trim_blanks(text);
    const std::string_view value = trim_blanks(equals + 1);
    // All eight keys differ, so at most one entry matches a line.
    for (const SettingsTable::Entry& entry : SettingsTable::entries()) {
        if (!equals_ignoring_ascii_case(key, entry.key)) {
            continue;
        }
        switch (entry.type) {
            case SettingType::integer: {
                // Out-of-range numbers are forced into the bounds. "Last port = 70000" stores
                // 65535, and "Last port = abc" parses as 0, which is raised to 1.
                std::int32_t number = parse_decimal(value);
                if (number < entry.minimum) {
                    number = entry.minimum;
                }
                if (number > entry.maximum) {
                    number = entry.maximum;
                }
                table.*entry.number = number;
                break;
            }
            case SettingType::text:
                // Conversion from the legacy code page comes before the cut, so the capacity
                // counts UTF-8 bytes.
                table.*entry.text =
                    cut_text(legacy != nullptr ? legacy->to_utf8(value) : std::string(value),
                             static_cast<std::size_t>(entry.maximum));
                break;
            case SettingType::yes_no:
                // Any other value leaves the previous value in place, whether that is the default
                // or an earlier line's value.
                if (equals_ignoring_ascii_case(value, "false")) {
                    table.*entry.number = 0;
                } else if (equals_ignoring_ascii_case(value, "true")) {
                    table.*entry.number = 1;
                }
                break;
        }
    }
}

template <typename Apply>
void for_each_line(std::FILE* file, Apply&& apply) {
    char line[kLineBufferSize];
    // fgets keeps the line feed; trim_blanks removes it.
    while (std::fgets(line, sizeof line, file) != nullptr) {
        apply(line);
    }
}

}  // namespace

const std::array<SettingsTable::Entry, 8>& SettingsTable::entries() {
    // minimum and maximum are the clamping bounds for integers and the capacity for texts. They
    // are unused for yes-or-no entries.
    static const std::array<Entry, 8> table = {{
        {"Last host", SettingType::text, 0, kLastHostCapacity, nullptr, &SettingsTable::last_host_},
        {"Last port", SettingType::integer, 1, 65535, &SettingsTable::last_port_, nullptr},
        {"Save passwords", SettingType::yes_no, 0, 0, &SettingsTable::save_passwords_, nullptr},
        {"Last phonebook", SettingType::text, 0, kLastPhonebookCapacity, nullptr,
         &SettingsTable::last_phonebook_},
        {"X position", SettingType::integer, 0, 32767, &SettingsTable::x_position_, nullptr},
        {"Y position", SettingType::integer, 0, 32767, &SettingsTable::y_position_, nullptr},
        {"Topmost", SettingType::yes_no, 0, 0, &SettingsTable::topmost_, nullptr},
        {"Code page", SettingType::text, 0, kCodePageCapacity, nullptr, &SettingsTable::code_page_},
    }};
    return table;
}

void SettingsTable::reset() {
    last_host_ = "127.0.0.1";
    last_port_ = 57011;
    save_passwords_ = 1;
    last_phonebook_.clear();
    x_position_ = 100;
    y_position_ = 100;
    topmost_ = 0;
    code_page_ = kDefaultCodePage;
}

void SettingsTable::set_last_host(std::string_view host) {
    last_host_ = cut_text(host, kLastHostCapacity);
}

void SettingsTable::set_last_phonebook(std::string_view path) {
    last_phonebook_ = cut_text(path, kLastPhonebookCapacity);
}

void SettingsTable::set_code_page_name(std::string_view name) {
    code_page_ = cut_text(name, kCodePageCapacity);
}

CodePage SettingsTable::code_page() const {
    // A name that CodePage::named rejects falls back to the default code page.
    return CodePage::named(code_page_).value_or(CodePage());
}

void settings_init(SettingsTable& table) {
    settings_init(table, config_file_path(".ini"));
}

void settings_init(SettingsTable& table, std::string path) {
    table.reset();
    // The path is stored before the file is opened, so settings_write_file can use it even when no
    // file exists yet.
    table.path_ = std::move(path);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(table.path_.c_str(), "r"),
                                                         &std::fclose);
    if (file) {
        settings_load(table, file.get());
    }
}

void settings_load(SettingsTable& table, std::FILE* file) {
    // The second pass rewinds to the position the caller handed over, not to the start of the
    // file.
    const long start = std::ftell(file);
    std::optional<CodePage> legacy;
    if (!file_is_utf8(file)) {
        // A first reading learns the code page the file names for itself.
        SettingsTable named;
        named.set_code_page_name(table.code_page_name());
        // Texts are stored unconverted in this pass; only the code page name is used, and named()
        // accepts only ASCII names.
        for_each_line(file, [&named](char* line) { apply_line(named, line, nullptr); });
        legacy = named.code_page();
        // The first pass leaves the end-of-file flag set, so it is cleared before seeking back.
        std::clearerr(file);
        std::fseek(file, start, SEEK_SET);
    }
    for_each_line(file, [&](char* line) { apply_line(table, line, legacy ? &*legacy : nullptr); });
}

bool settings_save(const SettingsTable& table, std::FILE* file) {
    // Each write is attempted even after an earlier one failed, because ok is tested after the
    // call. Any failure makes the result false.
    bool ok = std::fputs(std::string(kHeader).c_str(), file) >= 0;
    for (const SettingsTable::Entry& entry : SettingsTable::entries()) {
        const std::string key(entry.key);
        switch (entry.type) {
            case SettingType::integer:
                ok = std::fprintf(file, "%s = %d\n", key.c_str(), table.*entry.number) >= 0 && ok;
                break;
            case SettingType::text:
                ok = std::fprintf(file, "%s = %s\n", key.c_str(), (table.*entry.text).c_str()) >=
                         0 &&
                     ok;
                break;
            case SettingType::yes_no:
                ok = std::fprintf(file, "%s = %s\n", key.c_str(),
                                  table.*entry.number != 0 ? "true" : "false") >= 0 &&
                     ok;
                break;
        }
    }
    return ok;
}

bool settings_write_file(const SettingsTable& table) {
    // The file gets mode 0644: the owner reads and writes, everyone else reads.
    return replace_file_atomically(
        table.path(), S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH,
        [&table](std::FILE* file) { return settings_save(table, file); });
}

// text must be writable and terminated. A text that is all blanks becomes the empty string at its
// terminator.
char* trim_blanks(char* text) {
    while (is_blank(*text)) {
        ++text;
    }
    std::size_t length = std::strlen(text);
    while (length > 0 && is_blank(text[length - 1])) {
        --length;
    }
    text[length] = '\0';
    return text;
}

std::int32_t parse_decimal(std::string_view text) {
    std::size_t i = 0;
    // Form feed is skipped here too, unlike in trim_blanks.
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\f')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // kLimit is 2^31. The magnitude stops growing once it reaches kLimit, so it never overflows.
    // "-2147483648" reaches exactly kLimit and returns the minimum, while "99999999999" returns
    // 2147483647.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (magnitude < kLimit) {
            magnitude = magnitude * 10 + (text[i] - '0');
        }
    }
    if (negative) {
        return static_cast<std::int32_t>(magnitude >= kLimit ? -kLimit : -magnitude);
    }
    return static_cast<std::int32_t>(magnitude >= kLimit ? kLimit - 1 : magnitude);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace vantik
