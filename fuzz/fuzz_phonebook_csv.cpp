// Feeds a phonebook file: every record through csv_read_record, then the whole file
// through phonebook_load. Loading must keep every text within its capacity and free of
// line breaks.
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/phonebook/csv.h"
#include "core/phonebook/phonebook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (size == 0 || file == nullptr) {
        return 0;
    }
    vantik::CsvStream stream;
    stream.file = file;
    std::vector<std::string> fields;
    while (vantik::csv_read_record(stream, fields)) {
        if (fields.size() > vantik::kCsvFieldLimit) {
            std::abort();
        }
    }
    std::fclose(file);

    static const std::string path = [] {
        char name[] = "/tmp/vantik-fuzz-phonebook-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
        }
        return std::string(name);
    }();
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, out);
    std::fclose(out);
    vantik::Phonebook phonebook;
    vantik::phonebook_load(phonebook, path);
    phonebook.visit([](const vantik::PhonebookRow& row) {
        // Texts fit 63 bytes in the code page and hold no control character.
        const vantik::ContactFields fields = row.contact->get();
        for (const std::string* text : {&fields.name, &fields.host, &fields.password}) {
            if (row.contact->code_page().from_utf8_lossy(*text).size() > 63 ||
                text->find_first_of("\r\n") != std::string::npos) {
                std::abort();
            }
        }
    });
    return 0;
}
