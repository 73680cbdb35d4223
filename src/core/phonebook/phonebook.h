#pragma once
// The phonebook: the ordered rows the phonebook window shows, each owning a share of one
// Contact, and the phonebook's CSV file.
//
// Row order is display order: new rows are appended, only sort() reorders them, and saving
// and the reachability test walk them in this order. Each row keeps the texts it shows
// (name, host, port in decimal), set when it is added and refreshed on request, and its
// ReachMark. There is no key and no duplicate check.
//
// A Phonebook belongs to the GUI thread. Connections hold their own ContactPtr, so a
// deleted row never frees a contact still in use.
#include <cstddef>
#include <string>
#include <vector>

#include "core/phonebook/contact.h"

namespace vantik {

enum class ReachMark { neutral, answered, no_answer };

enum class SortColumn { name, host, port };

struct PhonebookRow {
    ContactPtr contact;
    std::string name;
    std::string host;
    std::string port;
    ReachMark mark = ReachMark::neutral;
};

class Phonebook {
public:
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    // The row at `index` in display order; index < size().
    const PhonebookRow& row(std::size_t index) const { return rows_[index]; }

    // Appends a row for `contact` with the neutral mark.
    void append(ContactPtr contact);
    // Refreshes the texts of every row holding `contact` (marks unchanged), or appends a
    // row when none does.
    void refresh(const ContactPtr& contact);
    // Deletes the row at `index`, releasing its share of the contact; false when out of range.
    bool remove(std::size_t index);
    // Sets the mark of the row at `index`; false when out of range.
    bool set_mark(std::size_t index, ReachMark mark);

    // Calls `visit(row)` for every row in display order.
    template <typename Visit>
    void visit(Visit&& visit) const {
        for (const PhonebookRow& row : rows_) {
            visit(row);
        }
    }

    // Sorts the rows ascending by the contacts' names or hosts, compared ignoring case by the
    // collation of the process's C locale (LC_COLLATE, LC_CTYPE; texts are decoded as
    // multibyte characters and lower-cased with towlower, bytes that do not decode count as
    // the character of the same number), or by port numerically. Rows with equal keys keep
    // their order. Marks travel with their rows.
    void sort(SortColumn column);

private:
    std::vector<PhonebookRow> rows_;
};

// Appends a row for each 11-field record of the CSV file at `path` (other lines are
// skipped) and returns how many; a file that cannot be opened changes nothing. The file is
// read as UTF-8 when it is valid UTF-8, else as `code_page` (files of the original
// system); the contacts get `code_page`. Texts are kept as contact_text() gives them (cut
// to 63 bytes in the code page, control characters blanked), numbers that do not parse
// give 0, a fifth column other than "yes" in any letter case clears save_password.
std::size_t phonebook_load(Phonebook& phonebook, const std::string& path,
                           const CodePage& code_page = CodePage());

// Writes every row's contact in display order to `path` as UTF-8, replacing the file as a
// whole (replace_file_atomically) with mode 0600 for a new file because it holds
// passwords. False, with errno set and the old file untouched, when it cannot be written.
bool phonebook_save(const Phonebook& phonebook, const std::string& path);

// The default phonebook file: the executable's path with ".csv", or the per-user fallback
// folder when the executable's folder is not writable.
std::string default_phonebook_path();

}  // namespace vantik
