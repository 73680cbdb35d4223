#include "core/phonebook/contact.h"

#include "core/settings/settings.h"
#include "core/text/printable.h"

namespace vantik {

std::string cut_text(std::string_view text, std::size_t capacity) {
    if (capacity == 0) {
        return {};
    }
    std::size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    if (length < text.size()) {
        // Step back over continuation bytes (10xxxxxx) so the cut lands on the start
        // of a character, which is then left out whole.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    return std::string(text.substr(0, length));
}

std::string contact_text(std::string_view text, const CodePage& code_page) {
    return code_page.cut(blank_controls(text), kContactTextCapacity);
}

void Contact::keep_texts() {
    fields_.name = contact_text(fields_.name, code_page_);
    fields_.host = contact_text(fields_.host, code_page_);
    fields_.password = contact_text(fields_.password, code_page_);
}

ContactPtr contact_new(const SettingsTable& settings) {
    ContactFields fields;
    fields.host = settings.last_host();
    fields.port = settings.last_port();
    return std::make_shared<Contact>(std::move(fields), settings.code_page());
}

}  // namespace vantik
