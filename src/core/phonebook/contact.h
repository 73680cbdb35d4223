#pragma once
// One phonebook entry. A Contact is shared by its phonebook row and by every connection
// started from it (std::shared_ptr), so deleting a row never frees a contact in use.
// Its fields are read and written under the contact's own lock, as a whole, so no
// thread ever sees a field half-written.
//
// Texts are UTF-8. A contact also knows the code page of its server: its texts are cut so
// that their code page form fits the 63-byte fields of the original system, and the
// connection converts the password and the server's texts with it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/text/code_page.h"

namespace vantik {

// Capacity of every contact text in bytes, terminator included; texts hold at most 63.
inline constexpr std::size_t kContactTextCapacity = 64;

struct ContactFields {
    std::string name;
    std::string host;
    std::string password;
    std::int32_t port = 0;
    std::int32_t save_password = 0;  // 0 or 1
    std::int32_t video_device = 0;
    std::int32_t video_quality = 50;
    std::int32_t audio_rx_device = 0;
    std::int32_t audio_tx_device = 0;
    std::int32_t audio_rx_format = 0;
    std::int32_t audio_tx_format = 0;
    bool operator==(const ContactFields&) const = default;
};

// The first `capacity - 1` bytes of `text` at most, never splitting a UTF-8 character.
std::string cut_text(std::string_view text, std::size_t capacity = kContactTextCapacity);

// `text` as a contact keeps it: control characters blanked (blank_controls), then cut so
// that its form in `code_page` fits 63 bytes, never splitting a character.
std::string contact_text(std::string_view text, const CodePage& code_page);

class Contact {
public:
    Contact() = default;
    // Texts are kept as contact_text() gives them.
    explicit Contact(ContactFields fields, CodePage code_page = {})
        : code_page_(std::move(code_page)), fields_(std::move(fields)) {
        keep_texts();
    }

    // A copy of every field, taken under the lock.
    ContactFields get() const {
        std::lock_guard lock(mutex_);
        return fields_;
    }
    // Runs `change` on the fields under the lock; texts are then kept as contact_text()
    // gives them.
    template <typename Change>
    void update(Change&& change) {
        std::lock_guard lock(mutex_);
        change(fields_);
        keep_texts();
    }

    // The code page of the server; fixed for the contact's life.
    const CodePage& code_page() const { return code_page_; }

private:
    void keep_texts();

    const CodePage code_page_;
    mutable std::mutex mutex_;
    ContactFields fields_;
};

using ContactPtr = std::shared_ptr<Contact>;

class SettingsTable;

// A new contact: empty name and password, host and port from the settings "Last host" (cut
// to 63 bytes) and "Last port", save_password 0, video_quality 50, the other choices 0;
// the settings' code page.
ContactPtr contact_new(const SettingsTable& settings);

}  // namespace vantik
