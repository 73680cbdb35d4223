/*
 * Holds phonebook rows that share Contacts with connections, each row caching name, host and port
 * texts copied from its contact under the contact's lock. Rows are appended, refreshed by contact
 * identity, removed or marked by index, and stably sorted on locale-collated lower-cased text or
 * on port. Loading appends one contact per CSV record of exactly 11 fields, converting from the
 * code page unless file_is_utf8 says otherwise. Saving writes rows in the field order loading
 * reads.
 */
#include "core/phonebook/phonebook.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <cwctype>
#include <memory>

#include "core/phonebook/csv.h"
#include "core/settings/settings.h"
#include "core/text/utf8.h"
#include "platform/paths.h"

namespace vantik {

namespace {

void set_texts(PhonebookRow& row) {
    // One get() copies the fields as a whole, so the three texts always come from the same state
    // of the contact.
    const ContactFields fields = row.contact->get();
    row.name = fields.name;
    row.host = fields.host;
    row.port = std::to_string(fields.port);
}

// `text` decoded in the locale's multibyte encoding and lower-cased, for wcscoll.
std::wstring folded(const std::string& text) {
    std::wstring result;
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        wchar_t character = 0;
        std::size_t used = std::mbrtowc(&character, text.data() + i, text.size() - i, &state);
        // An invalid or incomplete sequence falls back to its single byte as a character and
        // resets the shift state, so decoding goes on at the next byte instead of stopping.
        if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
            character = static_cast<wchar_t>(static_cast<unsigned char>(text[i]));
            used = 1;
            state = std::mbstate_t{};
        } else if (used == 0) {
            ++i;  // an embedded NUL would end the comparison early; leave it out
            continue;
        }
        result += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(character)));
        i += used;
    }
    return result;
}

struct SortKey {
    std::wstring text;
    std::int32_t port = 0;
    PhonebookRow row;
};

// The field order here is the index order fields_of reads, from name at 0 to audio_tx_format at
// 10.
std::array<std::string, kCsvFieldLimit> record_of(const ContactFields& c) {
    return {c.name,
            c.host,
            std::to_string(c.port),
            c.password,
            c.save_password != 0 ? "yes" : "no",
            std::to_string(c.video_device),
            std::to_string(c.video_quality),
            std::to_string(c.audio_rx_device),
            std::to_string(c.audio_tx_device),
            std::to_string(c.audio_rx_format),
            std::to_string(c.audio_tx_format)};
}

// Indexes 0 to 10 directly; phonebook_load skips every record of another size before calling this.
ContactFields fields_of(const std::vector<std::string>& record) {
    ContactFields c;
    c.name = record[0];
    c.host = record[1];
    c.port = parse_decimal(record[2]);
    c.password = record[3];
    c.save_password = equals_ignoring_ascii_case(record[4], "yes") ? 1 : 0;
    c.video_device = parse_decimal(record[5]);
    c.video_quality = parse_decimal(record[6]);
    c.audio_rx_device = parse_decimal(record[7]);
    c.audio_tx_device = parse_decimal(record[8]);
    c.audio_rx_format = parse_decimal(record[9]);
    c.audio_tx_format = parse_decimal(record[10]);
    return c;
}

}  // namespace

void Phonebook::append(ContactPtr contact) {
    PhonebookRow row;
    row.contact = std::move(contact);
    set_texts(row);
    rows_.push_back(std::move(row));
}

// Matches by shared pointer identity, so every row showing this contact is updated, and a contact
// in no row is appended.
void Phonebook::refresh(const ContactPtr& contact) {
    bool found = false;
    for (PhonebookRow& row : rows_) {
        if (row.contact == contact) {
            set_texts(row);
            found = true;
        }
    }
    if (!found) {
        append(contact);
    }
}

bool Phonebook::remove(std::size_t index) {
    if (index >= rows_.size()) {
        return false;
    }
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

bool Phonebook::set_mark(std::size_t index, ReachMark mark) {
    if (index >= rows_.size()) {
        return false;
    }
    rows_[index].mark = mark;
    return true;
}

void Phonebook::sort(SortColumn column) {
    std::vector<SortKey> keys;
    keys.reserve(rows_.size());
    // Rows are moved into the keys and moved back after sorting, so rows_ holds moved-from rows
    // until the final loop.
    for (PhonebookRow& row : rows_) {
        const ContactFields fields = row.contact->get();
        SortKey key;
        if (column != SortColumn::port) {
            key.text = folded(column == SortColumn::name ? fields.name : fields.host);
        }
        key.port = fields.port;
        key.row = std::move(row);
        keys.push_back(std::move(key));
    }
    // Stable, so rows with equal keys keep their previous order; names and hosts compare by
    // wcscoll in the current locale, ports numerically.
    std::stable_sort(keys.begin(), keys.end(), [column](const SortKey& a, const SortKey& b) {
        if (column == SortColumn::port) {
            return a.port < b.port;
        }
        return std::wcscoll(a.text.c_str(), b.text.c_str()) < 0;
    });
    for (std::size_t i = 0; i < keys.size(); ++i) {
        rows_[i] = std::move(keys[i].row);
    }
}

std::size_t phonebook_load(Phonebook& phonebook, const std::string& path,
                           const CodePage& code_page) {
    // The fclose deleter closes the file on every return below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"),
                                                         &std::fclose);
    if (!file) {
        return 0;
    }
    const bool utf8 = file_is_utf8(file.get());
    CsvStream stream;
    stream.mode = CsvMode::read;
    stream.file = file.get();
    std::vector<std::string> record;
    std::size_t added = 0;
    while (csv_read_record(stream, record)) {
        // Comment lines give zero fields, so they are skipped along with any other record not of
        // 11 fields.
        if (record.size() != kCsvFieldLimit) {
            continue;
        }
        if (!utf8) {
            for (std::string& field : record) {
                field = code_page.to_utf8(field);
            }
        }
        // The Contact constructor cuts the texts as contact_text gives them. Existing rows stay,
        // so loading the same file twice gives duplicate entries.
        phonebook.append(std::make_shared<Contact>(fields_of(record), code_page));
        ++added;
    }
    return added;
}

bool phonebook_save(const Phonebook& phonebook, const std::string& path) {
    // The file gets read and write permission for its owner only.
    return replace_file_atomically(path, S_IRUSR | S_IWUSR, [&phonebook](std::FILE* file) {
        CsvStream stream;
        stream.mode = CsvMode::write;
        stream.file = file;
        bool ok = true;
        // The write comes before && ok, so every row is still attempted after a failure, and ok
        // stays false once any write fails.
        phonebook.visit([&](const PhonebookRow& row) {
            const auto record = record_of(row.contact->get());
            // Contact texts fit 63 bytes in their code page, so every record fits the line
            // buffer and false here means the write itself failed.
            ok = csv_write_record(stream, record) && ok;
        });
        return ok;
    });
}

std::string default_phonebook_path() {
    return config_file_path(".csv");
}

}  // namespace vantik
