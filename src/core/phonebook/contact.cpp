#include "core/phonebook/contact.h"

#include "core/settings/settings.h"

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

ContactPtr contact_new(const SettingsTable& settings) {
    ContactFields fields;
    fields.host = cut_text(settings.last_host());
    fields.port = settings.last_port();
    return std::make_shared<Contact>(std::move(fields));
}

}  // namespace vantik
