#pragma once
// The two exchanges that open every link: the handshake (hello "Conn"/"Prev", answer
// "Conn"/"Medv") and the challenge-response authentication over MD5. The password
// prompt and the error report are small interfaces so the desktop client can plug in
// its dialogs and tests can plug in scripted answers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/phonebook/contact.h"
#include "core/protocol/transport.h"

namespace vantik {

// Room for the password text in the prompt, terminator included: at most 291 bytes.
inline constexpr std::size_t kPasswordCapacity = 292;
inline constexpr int kHandshakeTimeoutMs = 20000;

struct PasswordAnswer {
    std::string text;
    bool save = false;
};

class PasswordPrompt {
public:
    virtual ~PasswordPrompt() = default;
    // Shows `initial` and the save flag; returns the edited text (UTF-8; the login takes
    // what fits capacity - 1 bytes in the server's code page) and flag, or std::nullopt
    // when the user cancelled. A prompt refuses characters the code page lacks.
    virtual std::optional<PasswordAnswer> ask_password(const std::string& initial,
                                                       std::size_t capacity, bool save) = 0;
    // The server refused the password just sent ("Deny"); the next question is a retry.
    virtual void password_refused() {}
};

class ErrorReport {
public:
    virtual ~ErrorReport() = default;
    virtual void show_error(const std::string& text, const std::string& title) = 0;
};

// MD5 of the password bytes (no terminator, in the server's code page) followed directly
// by the 8 challenge bytes.
std::array<std::uint8_t, 16> auth_response(std::string_view password,
                                           std::span<const std::uint8_t, 8> challenge);

// Sends "Conn"/"Prev" and expects "Conn"/"Medv" within `timeout_ms`. On a failure reports
// "Can't handshake with server" titled "Error" and returns false; a wait cut short by the
// transport's cancel or its deadline is reported by whoever set them, not here.
bool perform_handshake(Transport& transport, ErrorReport& errors,
                       int timeout_ms = kHandshakeTimeoutMs);

// Runs the authentication until "Auth"/"Gran" (true), a failed receive or a cancelled
// prompt (false). The contact's stored password answers the first challenge when its
// save flag is set and the contact's code page holds it; every other challenge asks the
// prompt. A confirmed prompt stores its save flag in the contact and, when set, the
// password (cut to the contact's 63 bytes; the full text still answers the challenge).
// The response is taken over the password's bytes in the contact's code page; an answer
// holding a character the code page lacks ends the login as a cancel does. Messages of
// other classes are dropped. A second "Chal" before the verdict on the response breaks the
// protocol: false, with `protocol_error` (when given) set to what happened.
bool authenticate(Transport& transport, Contact& contact, PasswordPrompt& prompt,
                  std::string* protocol_error = nullptr);

}  // namespace vantik
